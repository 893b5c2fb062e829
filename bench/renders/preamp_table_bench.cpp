// Times buildPreampTable for each voicing type (type 1 has local feedback: nested bisections).
#include "renders/mic_model_settings.h"
#include "renders/preamp_model.h"

#include <chrono>
#include <cstdio>

int main()
{
    for (int type = 0; type <= 2; ++type)
    {
        // The settings are built outside the timed span, and their own inputRangeVolts sets the
        // range handed to the table.
        const MicModelSettings settings = makeMicModelSettings(type, 0.0, 0.15);
        const auto start = std::chrono::steady_clock::now();
        const PreampTable table = buildPreampTable(settings, settings.inputRangeVolts);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Printing both end values uses the result and shows a changed table at a glance; it needs
        // a table with at least one value.
        std::printf("buildPreampTable type %d: %.4f s (target 0.5 s for type 1; end values %.4f, %.4f)\n",
                    type, elapsed, table.values.front(), table.values.back());
    }
    return 0;
}
