// Fuzz target for detector-geometry parameter texts: the words of the input
// read as a parameter set, then completed and transformed to an orientation,
// alone and with a small image. The first byte chooses the target orientation
// and the room of the image arrays.
#include "geometry/sx.h"

#include "text/strlib.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool sx_error(int errval) {
  return errval >= SX_SUCCESS && errval < SX_RASTER_ERROR + 10;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const long ori = static_cast<long>(data[0] % 40) - 20; // -20 .. 19
  const std::size_t room = data[0] / 40;                 // 0 .. 6 elements
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  char *words[SX_FIELDS + 2] = {};
  strlib_split(words, SX_FIELDS + 2, text.data());

  int err = -1;
  SXParamsPtr params = sx_rd_params(nullptr, words, &err);
  require((params != nullptr) == (err == 0));
  if (!params) return 0;

  for (const int rot : {0, 1}) {
    int tf_err = -1;
    SXParams out;
    SXParamsPtr result = sx_tf_params(&out, params.get(), ori, rot, &tf_err);
    require(sx_error(tf_err));
    require((result != nullptr) == (tf_err == SX_SUCCESS));
    if (result) {
      require(result.get() == &out && out.ori.V >= 1 && out.ori.V <= 16);
      // The way back reports through the same error values.
      SXParams back;
      int back_err = -1;
      sx_tf_params(&back, &out, params->ori.V, rot, &back_err);
      require(sx_error(back_err));
    }
  }

  // An image of exactly `room` elements (the sanitizers watch its ends).
  std::vector<float> image(room ? room : 1, 1.0f);
  std::vector<float> variance(room ? room : 1, -1.0f);
  std::vector<float> out(room ? room : 1, 0.0f);
  SXParams params_out;
  const int rc = sx_tf_img(&params_out, out.data(), variance.data(), room, params.get(),
                           image.data(), variance.data(), sizeof(float), ori, 1, &err);
  require((rc == 0) == (err == SX_SUCCESS) && sx_error(err));
  if (rc == 0) {
    require(params_out.dim1.V * params_out.dim2.V <= static_cast<long>(room));
    for (float v : out)
      require(v == 1.0f || v == 0.0f);
  }
  return 0;
}
