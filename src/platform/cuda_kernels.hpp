#pragma once
// The package's kernels: patch cutting, sample gather, radial sums, EPA sums
// and the per-patch 2D CTF sums. CPU versions parallelised with OpenMP; every
// sum has a fixed order, accumulates in double and is stored in float32, so
// results do not depend on the number of threads.
#include "patchctf/engine.hpp"

namespace patchctf::cuda_kernels_motion {

// patches[p] = N x N box of prepframe around coords[p] = (x, y), times patchwindow.
void do_extract_patches_gpu(DeviceArray& patches, const DeviceArray& prepframe,
                            const DeviceArray& coords, const DeviceArray& patchwindow,
                            Stream& stream);
// framedata[p, z, j] = patches_f[p] at (trunccoords[j, 0], trunccoords[j, 1]),
// weighted by bfactor_weights[j, 0].
void do_extract_and_weight_gpu(DeviceArray& framedata, const DeviceArray& patches_f,
                               const DeviceArray& trunccoords, const DeviceArray& bfactor_weights,
                               int z, Stream& stream);

}  // namespace patchctf::cuda_kernels_motion

namespace patchctf::cuda_kernels {

// Adds each patch's power per radial bin into PS (N_P, N/2) and one patch's
// sample count per bin into NRM (N/2).
void do_rot_avg_gpu(DeviceArray& PS, DeviceArray& NRM, const DeviceArray& patches_f,
                    Stream& stream);

// Adds the power of every patch sample into EPARES at the radial bin where
// the CTF of defocus DFT without astigmatism has the sample's phase, and the
// sample count into EPANRM.
void do_epa_sum_gpu(DeviceArray& EPARES, DeviceArray& EPANRM, const DeviceArray& patches_f,
                    double extent_align, double CTF2, double CTF4, double chi_offset,
                    const DeviceArray& DF, double dfxx, double dfxy, double DFT, bool zero_cs,
                    Stream& stream);

// Adds into AB[p], AA[p], BB[p] the sums over patch p's kept samples of a*b,
// a*a and b*b (a data term, b a model term); AB / sqrt(AA * BB) grows with
// the agreement of the patch's data with the CTF of defocus DF[p].
void do_ctf_val_gpu(DeviceArray& AB, DeviceArray& AA, DeviceArray& BB,
                    const DeviceArray& framedata, const DeviceArray& truncfreqs,
                    const DeviceArray& truncBG2D, float scale, const DeviceArray& truncENV2D,
                    double CTF2, double CTF4, double chi_offset, const DeviceArray& DF,
                    double dfxx, double dfxy, Stream& stream);

}  // namespace patchctf::cuda_kernels
