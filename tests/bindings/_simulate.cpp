// Test-only module: the micrograph simulator, for pytest, the benchmark and the main job.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "convert.hpp"
#include "simulate.hpp"

namespace py = pybind11;
using patchctf::testing::SimulatedMicrograph;

PYBIND11_MODULE(_simulate, m) {
  m.doc() = "Simulated micrographs with a known CTF.";
  m.def("simulate_micrograph", [](py::kwargs kw) {
    // Starts from the simulator's defaults. A field changes only when its keyword is given.
    SimulatedMicrograph s;
    auto num = [&](const char* key, double& field) {
      if (kw.contains(key)) field = kw[key].cast<double>();
    };
    // Casts to the field's own type, with the reference that decltype yields removed. For an
    // integer field pybind11 refuses a Python float, so 512.0 is an error, not a truncation.
    auto whole = [&](const char* key, auto& field) {
      if (kw.contains(key)) field = kw[key].cast<std::remove_reference_t<decltype(field)>>();
    };
    // Must list the same keys as the calls below: one missing here is rejected even though it is
    // read, and one present only here is accepted and ignored.
    const char* known[] = {"ny", "nx", "psize", "akv", "cs", "wgh", "df", "ddf_dx", "ddf_dy", "astigmatism",
                           "angast", "phase_shift", "bfactor", "signal", "background",
                           "background_falloff", "noise_floor", "seed"};
    // Without this check a misspelt keyword would leave the default in place and the test would
    // run on the wrong micrograph.
    for (auto item : kw) {
      const auto key = item.first.cast<std::string>();
      if (std::find(std::begin(known), std::end(known), key) == std::end(known))
        throw py::type_error("unknown simulation parameter '" + key + "'");
    }
    whole("ny", s.ny); whole("nx", s.nx); whole("seed", s.seed);
    num("psize", s.psize); num("akv", s.akv); num("cs", s.cs); num("wgh", s.wgh);
    num("df", s.df); num("ddf_dx", s.ddf_dx); num("ddf_dy", s.ddf_dy);
    num("astigmatism", s.astigmatism); num("angast", s.angast);
    num("phase_shift", s.phase_shift); num("bfactor", s.bfactor); num("signal", s.signal);
    num("background", s.background); num("background_falloff", s.background_falloff);
    num("noise_floor", s.noise_floor);
    // Declared outside the block so that it outlives the release of the GIL: the conversion to
    // NumPy needs the GIL held again.
    patchctf::NdArray<float> mic;
    {
      py::gil_scoped_release release;
      mic = patchctf::testing::simulate_micrograph(s);
    }
    return patchctf::pyconv::to_numpy(std::move(mic));
  });
}
