#pragma once

#include "dsp/progress.h"
