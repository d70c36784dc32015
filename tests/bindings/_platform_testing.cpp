// Test-only module: the platform's transform, radial kernels and CTF model on
// NumPy arrays, so pytest can compare them with direct NumPy computations.
#include <complex>

#include "convert.hpp"
#include "platform/cuda_kernels.hpp"
#include "platform/micrographs.hpp"
#include "platform/newctf.hpp"
#include "platform/newgfourier.hpp"

namespace py = pybind11;
using namespace patchctf;
using cfloat = std::complex<float>;

namespace {

// Copies a NumPy array into a new device array of the same shape. T fixes both the host conversion
// and the device dtype, so the two cannot disagree.
template <class T>
DeviceArray upload(py::handle obj) {
  NdArray<T> h = pyconv::from_numpy<T>(obj);
  DeviceArray d(h.shape, dtype_of<T>());
  d.set(h);
  return d;
}

// Output buffers start from zero, so an element that a kernel leaves untouched reads back as 0.
DeviceArray zeros(const Shape& shape) {
  DeviceArray d(shape, DType::Float32);
  d.fill(0.0);
  return d;
}

// Transforms P real patches of N x N. N is taken from the second axis and the third is assumed
// equal. A real transform needs only N / 2 + 1 columns because the rest follow by Hermitian
// symmetry: N = 8 gives 5.
py::array_t<cfloat> fft_patches(py::handle patches) {
  DeviceArray in = upload<float>(patches);
  const std::int64_t P = in.shape().at(0), N = in.shape().at(1);
  DeviceArray out(Shape{P, N, N / 2 + 1}, DType::Complex64);
  Stream stream;
  auto plan = newgfourier::get_plan_R2C_2D_outofplace(P, N, stream);
  newgfourier::fft(in, out, plan);
  // The plan is released by hand, after the transform that uses it.
  newgfourier::force_free_cufft_plan(plan);
  return pyconv::to_numpy(out.get<cfloat>());
}

// Expects half spectra of shape (P, N, N / 2 + 1) and derives R = N / 2 from the second axis, so N
// = 8 gives 4 radial bins. PS has a row for each patch, while NRM is a single row shared by them.
py::tuple rot_avg(py::handle patches_f) {
  DeviceArray F = upload<cfloat>(patches_f);
  const std::int64_t P = F.shape().at(0), R = F.shape().at(1) / 2;
  DeviceArray PS = zeros({P, R}), NRM = zeros({R});
  Stream stream;
  cuda_kernels::do_rot_avg_gpu(PS, NRM, F, stream);
  return py::make_tuple(pyconv::to_numpy(PS.get<float>()), pyconv::to_numpy(NRM.get<float>()));
}

// ER and EN have no patch axis, so the patches are pooled into R bins. Both arrays are returned as
// the kernel leaves them, with no division here.
py::tuple epa_sum(py::handle patches_f, double extent, double CTF2, double CTF4, double chi_offset,
                  py::handle DF, double dfxx, double dfxy, double DFT, bool zero_cs) {
  DeviceArray F = upload<cfloat>(patches_f), df = upload<float>(DF);
  const std::int64_t R = F.shape().at(1) / 2;
  DeviceArray ER = zeros({R}), EN = zeros({R});
  Stream stream;
  cuda_kernels::do_epa_sum_gpu(ER, EN, F, extent, CTF2, CTF4, chi_offset, df, dfxx, dfxy, DFT,
                               zero_cs, stream);
  return py::make_tuple(pyconv::to_numpy(ER.get<float>()), pyconv::to_numpy(EN.get<float>()));
}

}  // namespace

PYBIND11_MODULE(_platform_testing, m) {
  m.def("fft_patches", &fft_patches);
  m.def("rot_avg", &rot_avg);
  m.def("epa_sum", &epa_sum);
  // The tuple has the order in which epa_sum takes CTF2, CTF4 and chi_offset, so a test can pass
  // the values straight on.
  m.def("chi_consts", [](double akv, double cs, double wgh, double ps) {
    const auto k = newctf::get_chi_consts(akv, cs, wgh, ps);
    return py::make_tuple(k.CTF2, k.CTF4, k.chi_offset);
  });
  m.def("ctf_zeros", [](double fmin, double fmax, double akv, double cs, double wgh, double df,
                        double ps, double offset, double scale) {
    return pyconv::to_numpy(newctf::ctf_zeros(fmin, fmax, akv, cs, wgh, df, ps, offset, scale));
  });
  m.def("gen_radwn_herm", [](std::int64_t N, bool do_sqrt) {
    return pyconv::to_numpy(mg::gen_radwn_herm(N, do_sqrt));
  });
}
