// Compression of data blocks and whole data files with the deflate method, in
// the gzip wrapper (method 2) or the zlib wrapper (method 3).
//
// The wrappers take the method as `cmpr`; any value other than 2 or 3 fails
// with error value -1. They return 0 on success and -1 on failure, store the
// number of bytes produced in *pconverted (on failure: the bytes produced
// before it) and the error value in *perrval (0 on success); both pointers may
// be none. Error values are those of zlib (see cmpr_errval2string). A failure
// prints "<function>: <error text> (<version text>)" on standard error.
// No function throws, ends the process, or writes past (out, outlen).
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

// Compression methods, as stored in memory and in the "Compression" key.
inline constexpr int CMPR_INVALID = 0;
inline constexpr int CMPR_NONE = 1;
inline constexpr int CMPR_GZIP = 2;
inline constexpr int CMPR_ZLIB = 3;

// Compresses `inlen` bytes of `in` into one stream in `out`. No input gives
// success with 0 bytes (no stream at all). A stream that does not fit into
// `outlen` bytes fails with -1.
int cmpr_deflate(char *out, std::size_t outlen, const char *in, std::size_t inlen, int cmpr,
                 std::size_t *pconverted, int *perrval);
// Decompresses one stream of `inlen` bytes into `out`; succeeds only at the
// end of the stream (no input: success with 0 bytes). Output that does not fit
// while input remains fails with -1; a stream cut short fails with -3.
int cmpr_inflate(char *out, std::size_t outlen, const char *in, std::size_t inlen, int cmpr,
                 std::size_t *pconverted, int *perrval);
// As cmpr_inflate, with the stream read from the current position of `in`;
// never reads more than `inbytes` bytes. A read error fails with -1.
int cmpr_frinflate(char *out, std::size_t outlen, FILE *in, std::size_t inbytes, int cmpr,
                   std::size_t *pconverted, int *perrval);
// As cmpr_frinflate, into `out`, which grows only as the stream fills it: it
// starts at `start` bytes (at least 1) and doubles, never beyond `outlen`
// bytes, so a stream costs the memory of what it inflates to, not of what it
// may claim. Former contents are dropped; `out` ends holding exactly the
// bytes produced. A failure to grow fails with -4.
int cmpr_frinflate(std::vector<unsigned char> &out, std::size_t outlen, std::size_t start, FILE *in,
                   std::size_t inbytes, int cmpr, std::size_t *pconverted, int *perrval);
// Decompresses everything from the current position of `in` to its end into
// `out`. Streams following each other (several gzip members) give the
// concatenation of their contents; a last stream cut short gives what could be
// decompressed and still succeeds. Corrupt data or a failing write fails.
int cmpr_inflatefile(FILE *out, FILE *in, int cmpr, std::size_t *pconverted, int *perrval);
// Where cmpr_inflatefile may put what it decompresses instead of a file: it
// asks for room, inflates into it, and tells how much of it was filled.
class CmprSink {
public:
  virtual ~CmprSink() = default;
  // Room for the next bytes: n (at least 1) bytes at `at`; false on failure.
  virtual bool room(unsigned char *&at, std::size_t &n) = 0;
  // The first n bytes of the last room hold output; false on failure.
  virtual bool filled(std::size_t n) = 0;
};
// As cmpr_inflatefile, into `out`; a failure of the sink fails with -1. The
// sink must not throw.
int cmpr_inflatefile(CmprSink &out, FILE *in, int cmpr, std::size_t *pconverted, int *perrval);
// Compresses everything from the current position of `in` to its end into one
// stream written to `out` (an empty input gives an empty stream).
int cmpr_deflatefile(FILE *out, FILE *in, int cmpr, std::size_t *pconverted, int *perrval);

// Method of a file-name extension (text from the last "." on): 3 when it
// begins with ".Z", 2 when it begins with ".kytgz" or ".gz", else 1; case does
// not matter. None gives 1.
int cmpr_checkextension(const char *extension);
// cmpr_checkextension of the extension of `filename`; above 1 means that the
// file is compressed as a whole.
int cmpr_checkfiletype(const char *filename);
// `filename` without a compressed extension, followed by ".gz" for method 2
// or ".Z" for method 3 (nothing for other methods), cut to buflen-1
// characters. None for no buffer or buflen 0; no filename counts as empty.
char *cmpr_filename(char *buffer, std::size_t buflen, const char *filename, int cmpr);

// Text of an error value: -6, -4, -3, -2, -1; the empty text for others.
const char *cmpr_errval2string(int errval);
// "cmpr : V1.10 Marvane 2016-01-12 -- zlib : " and the version of the zlib in use.
const char *cmpr_version();
// Non-zero: trace "<function> BEGIN" and "<function> END" lines on standard output.
void cmpr_debug(int flag);
