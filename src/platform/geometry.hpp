#pragma once
// Conversions between resolutions, Fourier radii and frequencies; rotation log map.
#include <cstdint>

#include <Eigen/Core>

#include "patchctf/ndarray.hpp"

namespace patchctf::geometry {

// Fourier radius of resolution `res` (Angstrom) in a box of extent `extent` (Angstrom).
double ang_to_radwn(double res, double extent);
// The same for a box of N pixels of `psize` Angstrom.
double ang_to_radwn(double res, std::int64_t N, double psize);
// Spatial frequency (1/Angstrom) of each radial wavenumber of an N box of `psize` pixels.
NdArray<double> radwn_to_freq(const NdArray<double>& radwn, std::int64_t N, double psize);
// Rotation vector (axis times angle) of a 3x3 rotation matrix.
Eigen::Vector3d logmap(const Eigen::Matrix3d& R);

}  // namespace patchctf::geometry
