// A run record of the default scene made without the host: the tag's
// behaviour (pick-up keeping the world placement, capture, replay) computed
// directly, so the tool's outputs can be shown and checked on their own.
#pragma once

#include "run_record.h"
#include "scene_file.h"

tool::RunRecord synthetic_run(const tool::SceneSpec& scene);
