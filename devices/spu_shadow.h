// The SPU's optional high-quality float mix.
#pragma once

void spu_shadow_set_enabled(int on);
