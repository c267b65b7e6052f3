/*
 * Fills tables of single-precision FFTW functions, either from the library linked into the program
 * or from another one opened at run time, so that the same convolver code can run on both. Callers
 * go through the table and never name a library's functions themselves. A short description of
 * either table is made by planning a sample transform and reading the instruction sets out of the
 * plan's text.
 */
#include "bench/renderer/FftwLibrary.h"

#include "bench/renderer/FftwSpectra.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace rendererbench {

const Fftw& linkedFftw()
{
    // Built on the first call and kept until the program ends, so convolvers may hold the
    // reference. dladdr tells which file the linked function came from, or "?" stands in for it.
    static const Fftw linked = [] {
        Fftw f;
        Dl_info info{};
        f.file = dladdr(reinterpret_cast<void*>(&fftwf_execute), &info) != 0 && info.dli_fname != nullptr
                     ? info.dli_fname
                     : "?";
        f.version = fftwf_version;
        f.plan_dft_r2c_1d = &fftwf_plan_dft_r2c_1d;
        f.plan_dft_c2r_1d = &fftwf_plan_dft_c2r_1d;
        f.plan_many_dft_r2c = &fftwf_plan_many_dft_r2c;
        f.plan_many_dft_c2r = &fftwf_plan_many_dft_c2r;
        f.execute = &fftwf_execute;
        f.execute_dft_r2c = &fftwf_execute_dft_r2c;
        f.execute_dft_c2r = &fftwf_execute_dft_c2r;
        f.destroy_plan = &fftwf_destroy_plan;
        f.sprint_plan = &fftwf_sprint_plan;
        return f;
    }();
    return linked;
}

std::unique_ptr<Fftw> loadFftw(const std::string& file, std::string& error)
{
    // Both libraries export the same names. Deep binding makes the opened one prefer its own
    // symbols to those already linked, and local scope keeps its symbols from serving others.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "cannot be loaded";
        return nullptr;
    }
    auto f = std::make_unique<Fftw>();
// (GCC 12 takes the copy of this short text for one that may overlap itself.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    f->name = "w";
#pragma GCC diagnostic pop
    f->file = file;
    bool complete = true;
    // Each lookup is cast to the type of the table entry it fills. One missing symbol leaves
    // complete false for good, and the whole library is then refused.
    auto take = [&](auto& fn, const char* symbol) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, symbol));
        complete = complete && fn != nullptr;
    };
    take(f->plan_dft_r2c_1d, "fftwf_plan_dft_r2c_1d");
    take(f->plan_dft_c2r_1d, "fftwf_plan_dft_c2r_1d");
    take(f->plan_many_dft_r2c, "fftwf_plan_many_dft_r2c");
    take(f->plan_many_dft_c2r, "fftwf_plan_many_dft_c2r");
    take(f->execute, "fftwf_execute");
    take(f->execute_dft_r2c, "fftwf_execute_dft_r2c");
    take(f->execute_dft_c2r, "fftwf_execute_dft_c2r");
    take(f->destroy_plan, "fftwf_destroy_plan");
    take(f->sprint_plan, "fftwf_sprint_plan");
    // The version is a character array, so the symbol's address is already the text. It stays
    // valid because the handle is never closed.
    const auto* version = static_cast<const char*>(dlsym(handle, "fftwf_version"));
    if (!complete || version == nullptr) {
        error = "not a single-precision FFTW";
        return nullptr; // the handle stays open: harmless for a benchmark
    }
    f->version = version;
    return f;
}

std::string describe(const Fftw& fftw)
{
    // A real transform of 1024 samples gives 513 complex values, hence 1026 floats.
    FftwBuffer in = fftwFloats(1024), out = fftwFloats(1026);
    const fftwf_plan plan =
        fftw.plan_dft_r2c_1d(1024, in.get(), reinterpret_cast<fftwf_complex*>(out.get()), FFTW_MEASURE);
    char* text = fftw.sprint_plan(plan);
    // the set after a codelet's size: n1fv_16_avx2_128 gives avx2_128
    std::vector<std::string> sets;
    const std::string plain = text != nullptr ? text : "";
    // In n1fv_16_avx2_128 the search stops at index 3, the digits end at 7, and the name is taken
    // from 8 to the end. A match without digits and a following underscore is passed over, and
    // each set is listed once, in order of appearance.
    for (std::size_t at = 0; (at = plain.find("v_", at)) != std::string::npos; at += 2) {
        std::size_t from = at + 2;
        while (from < plain.size() && std::isdigit(static_cast<unsigned char>(plain[from])))
            ++from;
        if (from == at + 2 || from >= plain.size() || plain[from] != '_')
            continue;
        std::size_t to = ++from;
        while (to < plain.size() && (std::isalnum(static_cast<unsigned char>(plain[to])) || plain[to] == '_'))
            ++to;
        if (std::find(sets.begin(), sets.end(), plain.substr(from, to - from)) == sets.end())
            sets.push_back(plain.substr(from, to - from));
    }
    // FFTW hands the plan's text over to the caller, who has to free it; the plan goes back to the
    // library that made it.
    std::free(text);
    fftw.destroy_plan(plan);
    std::string joined;
    for (const std::string& set : sets)
        joined += (joined.empty() ? "" : ", ") + set;
    return std::string(fftw.version) + " from " + fftw.file + "; SIMD codelets: " + (joined.empty() ? "none" : joined);
}

} // namespace rendererbench
