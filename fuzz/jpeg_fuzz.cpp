// libFuzzer target: the jpeg decoders (see mivra/io/fuzz_entries.hpp).
#include "mivra/io/fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
  mivra::io::fuzz_jpeg(data, size);
  return 0;
}
