// The FFTW entry points that JUCE's dsp module calls when it is built to use FFTW, answered by
// out-of-place plans (fftw_plans.h) so that transforms on the audio thread never allocate.
// Hidden: they serve this module only and never stand in for FFTW elsewhere in the process.

#include "processor/fftw_plans.h"

#define MIRELANE_FFTW_ENTRY extern "C" __attribute__((visibility("hidden")))

namespace
{
fftw_plans::Plan* plan(void* p)
{
    return static_cast<fftw_plans::Plan*>(p);
}
} // namespace

MIRELANE_FFTW_ENTRY void* fftwf_plan_dft_1d(int n, void*, void*, int sign, int)
{
    return fftw_plans::make(0, n, sign);
}

MIRELANE_FFTW_ENTRY void* fftwf_plan_dft_r2c_1d(int n, void*, void*, int)
{
    return fftw_plans::make(1, n, -1);
}

MIRELANE_FFTW_ENTRY void* fftwf_plan_dft_c2r_1d(int n, void*, void*, int)
{
    return fftw_plans::make(2, n, 1);
}

MIRELANE_FFTW_ENTRY void fftwf_destroy_plan(void* p)
{
    fftw_plans::destroy(plan(p));
}

MIRELANE_FFTW_ENTRY void fftwf_execute_dft(void* p, void* in, void* out)
{
    fftw_plans::execute(plan(p), static_cast<const float*>(in), static_cast<float*>(out));
}

MIRELANE_FFTW_ENTRY void fftwf_execute_dft_r2c(void* p, void* in, void* out)
{
    fftw_plans::execute(plan(p), static_cast<const float*>(in), static_cast<float*>(out));
}

MIRELANE_FFTW_ENTRY void fftwf_execute_dft_c2r(void* p, void* in, void* out)
{
    fftw_plans::execute(plan(p), static_cast<const float*>(in), static_cast<float*>(out));
}
