// libFuzzer target: the webp decoders (see mivra/io/fuzz_entries.hpp).
#include "mivra/io/fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
  mivra::io::fuzz_webp(data, size);
  return 0;
}
