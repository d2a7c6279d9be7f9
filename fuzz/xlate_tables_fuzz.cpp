// The translation-table loader: the input as the only table file of a
// "translations" folder, loaded once with a language that arms rewriting and
// once with one that loads entries only.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::write_temp("translations/table.toml", data, size);
  text_xlate_reset();
  text_xlate_init(vfuzz::temp_folder().c_str(), "en");
  text_xlate_set_language("jp");
  text_xlate_reset();
  return 0;
}
