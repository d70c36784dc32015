"""CTF estimation jobs."""
