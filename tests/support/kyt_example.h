// The documented kyt header of a first image (image 1, 32 x 32 "FloatValue",
// no general block, little-endian machine), built independently of the
// library for byte-for-byte comparisons.
#pragma once

#include <string>

namespace test_support {

// Padding of n bytes: k lines of 78 spaces and CR LF, then 1 to 80 spaces.
inline std::string reference_padding(long n) {
  const long lines = n > 0 ? (n - 1) / 80 : 0;
  std::string pad;
  for (long i = 0; i < lines; ++i)
    pad += std::string(78, ' ') + "\r\n";
  return pad + std::string(static_cast<std::size_t>(n - 80 * lines), ' ');
}

// The whole 8192-byte header: key lines, padding, and the end marker at 8188.
inline std::string first_image_header() {
  const std::string lines = "{\r\n"
                            "KYT_DataBlockID = 1.Image.Psd ;\r\n"
                            "KYT_BinarySize = 4096 ;\r\n"
                            "KYT_HeaderSize = 8192 ;\r\n"
                            "ByteOrder = LowByteFirst ;\r\n"
                            "DataType = FloatValue ;\r\n"
                            "Dim_1 = 32 ;\r\n"
                            "Dim_2 = 32 ;\r\n"
                            "HeaderID = KH:000001:000000:000000 ;\r\n"
                            "Compression = None ;\r\n"
                            "Image = 1 ;\r\n"
                            "Size = 4096 ;\r\n";
  return lines + reference_padding(8188 - static_cast<long>(lines.size())) + "\r\n}\n";
}

} // namespace test_support
