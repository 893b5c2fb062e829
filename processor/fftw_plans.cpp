/*
 * Wraps single-precision FFTW transforms so that each plan works on a pair of buffers it owns.
 * make() allocates the buffers and plans for those addresses, execute() copies data through them,
 * and destroy() frees everything. inputFloats and outputFloats set the sizes for both allocation
 * and copying, so the two cannot disagree.
 */
#include "processor/fftw_plans.h"

#include <fftw3.h>

#include <dlfcn.h>

#include <cstring>

namespace fftw_plans
{
struct Plan
{
    fftwf_plan plan = nullptr;
    int kind = 0;
    int n = 0;
    float* in = nullptr;
    float* out = nullptr;
};

namespace
{
// Real data of length n has n / 2 + 1 distinct complex bins of two floats each. For n = 8, complex
// input takes 16 floats, real input 8 and a half spectrum 10.
int inputFloats(int kind, int n)
{
    return kind == 1 ? n : (kind == 2 ? 2 * (n / 2 + 1) : 2 * n);
}

int outputFloats(int kind, int n)
{
    return kind == 1 ? 2 * (n / 2 + 1) : (kind == 2 ? n : 2 * n);
}

// This module defines fftwf_destroy_plan itself for JUCE (fftw_symbols.cpp), so FFTW's own is
// looked up in the library.
using DestroyFunction = void (*)(fftwf_plan);
DestroyFunction fftwDestroy()
{
    // Resolved on first use and then kept for later calls.
    static const DestroyFunction destroy = []
    {
        void* symbol = nullptr;
        // RTLD_NOLOAD yields a handle only if the library is already loaded, so dlclose merely
        // drops that extra reference.
        if (void* library = dlopen("libfftw3f.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD))
        {
            symbol = dlsym(library, "fftwf_destroy_plan");
            dlclose(library);
        }
        // Otherwise search the objects loaded after this one, which skips the definition in this
        // module.
        if (symbol == nullptr)
            symbol = dlsym(RTLD_NEXT, "fftwf_destroy_plan");
        return reinterpret_cast<DestroyFunction>(symbol);
    }();
    return destroy;
}

// Also cleans up after a make() that failed partway, when the plan is still null.
void release(Plan* p)
{
    if (p->plan != nullptr)
        if (const DestroyFunction destroy = fftwDestroy())
            destroy(p->plan);
    fftwf_free(p->in);
    fftwf_free(p->out);
    delete p;
}
} // namespace

Plan* make(int kind, int n, int sign)
{
    if (n < 1)
        return nullptr;
    auto* p = new Plan;
    p->kind = kind;
    p->n = n;
    p->in = fftwf_alloc_real(static_cast<size_t>(inputFloats(kind, n)));
    p->out = fftwf_alloc_real(static_cast<size_t>(outputFloats(kind, n)));
    if (p->in != nullptr && p->out != nullptr)
    {
        std::memset(p->in, 0, sizeof(float) * static_cast<size_t>(inputFloats(kind, n)));
        const int dims[1] = {n};
        // Estimating picks a plan without running trial transforms, so planning stays quick.
        const unsigned flags = FFTW_ESTIMATE;
        if (kind == 1)
            p->plan = fftwf_plan_many_dft_r2c(1, dims, 1, p->in, nullptr, 1, 0,
                                              reinterpret_cast<fftwf_complex*>(p->out), nullptr, 1, 0, flags);
        else if (kind == 2)
            p->plan = fftwf_plan_many_dft_c2r(1, dims, 1, reinterpret_cast<fftwf_complex*>(p->in), nullptr, 1, 0,
                                              p->out, nullptr, 1, 0, flags);
        else
            p->plan = fftwf_plan_many_dft(1, dims, 1, reinterpret_cast<fftwf_complex*>(p->in), nullptr, 1, 0,
                                          reinterpret_cast<fftwf_complex*>(p->out), nullptr, 1, 0,
                                          sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, flags);
    }
    if (p->plan == nullptr)
    {
        release(p);
        return nullptr;
    }
    return p;
}

void destroy(Plan* plan)
{
    if (plan != nullptr)
        release(plan);
}

// The plan's buffers are scratch space despite the const, so one plan must not run on two threads
// at once. Copying also protects the caller's input, which complex-to-real transforms may
// overwrite. FFTW does not normalise: forward then inverse scales by n.
void execute(const Plan* p, const float* in, float* out)
{
    std::memcpy(p->in, in, sizeof(float) * static_cast<size_t>(inputFloats(p->kind, p->n)));
    fftwf_execute(p->plan);
    std::memcpy(out, p->out, sizeof(float) * static_cast<size_t>(outputFloats(p->kind, p->n)));
}
} // namespace fftw_plans
