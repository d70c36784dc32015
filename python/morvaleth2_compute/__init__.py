"""Cryo-EM processing package: CTF estimation of micrographs from patch spectra."""
