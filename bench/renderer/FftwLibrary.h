// The FFTW libraries the anchors run: the one this program links (Debian's), and a
// build with the widest codelets this CPU runs (bench/renderer/fftw-build.sh widest)
// loaded beside it with its own symbols bound to itself, so that each plans and runs
// apart.
#pragma once

#include <fftw3.h>

#include <memory>
#include <string>

namespace rendererbench {

struct Fftw {
    std::string name; // how the table calls its anchors' library: "" (Debian's) or "w"
    std::string file; // the library's file
    const char* version = "";
    decltype(&fftwf_plan_dft_r2c_1d) plan_dft_r2c_1d = nullptr;
    decltype(&fftwf_plan_dft_c2r_1d) plan_dft_c2r_1d = nullptr;
    decltype(&fftwf_plan_many_dft_r2c) plan_many_dft_r2c = nullptr;
    decltype(&fftwf_plan_many_dft_c2r) plan_many_dft_c2r = nullptr;
    decltype(&fftwf_execute) execute = nullptr;
    decltype(&fftwf_execute_dft_r2c) execute_dft_r2c = nullptr;
    decltype(&fftwf_execute_dft_c2r) execute_dft_c2r = nullptr;
    decltype(&fftwf_destroy_plan) destroy_plan = nullptr;
    decltype(&fftwf_sprint_plan) sprint_plan = nullptr;
};

// The library this program links.
const Fftw& linkedFftw();
// The library at `file`, or nothing (and why in `error`). RTLD_DEEPBIND: its calls
// into itself reach its own functions, not the linked library's of the same names.
std::unique_ptr<Fftw> loadFftw(const std::string& file, std::string& error);
// An FFTW: its version, its file and the vector instruction sets of its codelets
// in a plan of a 1024-point r2c transform, e.g. "avx" (the codelets are named after
// them, n1fv_16_avx and the like): a build restricted to SSE shows "sse2".
std::string describe(const Fftw& fftw);

} // namespace rendererbench
