/*
 * Checks how names and chat texts are cleaned and which avatar pictures are accepted. The text
 * tests run tables of input and expected output, where an absent value means that nothing usable
 * was left. The avatar tests make real JPEGs with TurboJPEG, encode them with OpenSSL and hand the
 * Base64 text to validAvatar. Most refused pictures are made by damaging one that is accepted, so
 * a refusal can be traced to the damage.
 */
#include "hub/text.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <memory>
#include <random>
#include <vector>

namespace velmora::hub {
namespace {

// Appends whole copies, so n counts characters even when s takes several bytes: 25 kana are 75
// bytes, and the 20 expected back are 60.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeNickname, CleansTrimsAndCuts) {
  struct Case {
    std::string_view name;
    std::string in;
    std::optional<std::string> out;
  };
  // Limits count code points, not bytes. Trimming comes before the cut and is not repeated: 19
  // letters, a blank and "b" make 21 characters, and the cut to 20 leaves the blank at the end.
  // When adding rows, note that a \x escape swallows all hex digits after it; "\x01r" works
  // because r is not one.
  const std::vector<Case> cases = {
      {"plain", "taro", "taro"},
      {"25 ascii keeps 20", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
      {"25 kana keeps 20", Repeat("あ", 25), Repeat("あ", 20)},
      {"ideographic space trimmed", "\u3000花子\u3000", "花子"},
      {"nbsp trimmed", "\u00a0花子 ", "花子"},
      {"inner blank kept", " 山田 花子 ", "山田 花子"},
      {"controls removed", "ta\x01r\x7fo\u0085", "taro"},
      {"tab and newline removed", "ta\tro\n", "taro"},
      {"blanks and controls only", " \x01\u3000\x1f\u00a0\x7f ", std::nullopt},
      {"empty", "", std::nullopt},
      {"no trim after cut", Repeat("a", 19) + " b", Repeat("a", 19) + " "},
      {"invalid utf-8 replaced", "a\xffz", "a\uFFFDz"},
      {"emoji counts as one", Repeat("😀", 21), Repeat("😀", 20)},
      {"bidi override removed", "\u202etxt.exe\u202c", "txt.exe"},
      {"bidi isolates and marks removed", "\u2066a\u200eb\u061cc\u2069", "abc"},
      {"line and paragraph separators removed", "ta\u2028r\u2029o", "taro"},
      {"byte order mark and annotation marks removed", "\ufeffta\ufff9ro\ufffb", "taro"},
      {"joiners and variation selectors kept", "👨\u200d👩\u200d👧 ❤\ufe0f", "👨\u200d👩\u200d👧 ❤\ufe0f"},
      {"layout controls only", "\u202e\u2066\u200f", std::nullopt},
  };
  // Compares optionals, so a result holding an empty string would not pass for an absent one.
  for (const auto& c : cases) EXPECT_EQ(SanitizeNickname(c.in), c.out) << c.name;
}

TEST(SanitizeChatText, TabsAndLineFeedsBecomeBlanks) {
  struct Case {
    std::string_view name;
    std::string in;
    std::optional<std::string> out;
  };
  // Unlike in names, a tab or line feed becomes a blank here instead of vanishing, and that
  // happens before trimming: "\thello\n" turns into " hello " and then "hello". In "\r\n" the
  // carriage return goes and the line feed leaves a single blank.
  const std::vector<Case> cases = {
      {"tab and line feed", "a\tb\nc", "a b c"},
      {"carriage return removed", "a\r\nb", "a b"},
      {"600 cut to 500", Repeat("字", 600), Repeat("字", 500)},
      {"500 kept", Repeat("x", 500), Repeat("x", 500)},
      {"only blanks", " \t\n\u3000", std::nullopt},
      {"trimmed after replacement", "\thello\n", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeChatText(c.in), c.out) << c.name;
}

// --- avatars

std::string Base64(const std::vector<unsigned char>& data) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. For 9000 bytes that is 12001; the resize below cuts it to
  // the returned 12000.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// TurboJPEG handles are plain void pointers, which the default deleter cannot free. tjDestroy
// serves compressors and decompressors alike.
struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// A real JPEG of the given size: a gradient, or random noise (which compresses badly).
std::vector<unsigned char> MakeJpeg(int w, int h, bool noise = false, int pixelFormat = TJPF_RGB,
                                    int quality = 85) {
  const int px = tjPixelSize[pixelFormat];
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * px);
  // The fixed seed gives the same noise in every run, so the size of the noisy picture does not
  // vary from run to run.
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < px; ++c) {
        pixels[(static_cast<std::size_t>(y) * w + x) * px + c] =
            noise ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>((x * 3 + y * 5 + c * 40) & 0xFF);
      }
    }
  }
  std::unique_ptr<void, TjFree> handle(tjInitCompress());
  EXPECT_TRUE(handle);
  // Starting from null and 0 makes TurboJPEG allocate the output itself. Such a buffer has to go
  // back through tjFree, after its bytes have been copied out.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Grey pixels are written with luminance alone, so the grey case really is a one-component JPEG.
  const int subsampling = pixelFormat == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_420;
  int rc = tjCompress2(handle.get(), pixels.data(), w, 0, h, pixelFormat, &buf, &size, subsampling,
                       quality, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(handle.get());
  std::vector<unsigned char> out(buf, buf + size);
  tjFree(buf);
  return out;
}

// Inserts a comment segment right after the start-of-image marker, growing the file to
// exactly `total` bytes without changing the picture.
std::vector<unsigned char> PadJpeg(std::vector<unsigned char> jpeg, std::size_t total) {
  EXPECT_GE(total, jpeg.size() + 4);
  // The comment segment has to bring its own four bytes of marker and length, hence the minimum
  // growth. The length field counts itself but not the marker: growing 2000 bytes to 9000 takes a
  // segment of 7000 with 6998 in the field, high byte first. The field's 16 bits set the upper
  // bound.
  std::size_t segment = total - jpeg.size();  // marker (2) + length field and data
  EXPECT_LE(segment - 2, 65535u);
  std::vector<unsigned char> com = {0xFF, 0xFE, static_cast<unsigned char>((segment - 2) >> 8),
                                    static_cast<unsigned char>((segment - 2) & 0xFF)};
  com.resize(segment, 'x');
  jpeg.insert(jpeg.begin() + 2, com.begin(), com.end());
  return jpeg;
}

// Reads no pixel data, so a file cut off after its header still passes.
bool HeaderParses(const std::vector<unsigned char>& jpeg) {
  std::unique_ptr<void, TjFree> handle(tjInitDecompress());
  int w, h, s, c;
  return tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &w, &h, &s, &c) == 0;
}

TEST(ValidAvatar, AcceptsSmallSquareCompleteJpegs) {
  EXPECT_TRUE(validAvatar(""));
  struct Case {
    std::string_view name;
    std::vector<unsigned char> jpeg;
  };
  // 9000 bytes encode to exactly 12000 characters, the longest text accepted. Keep that row last,
  // because the check after the loop looks at the back of the list.
  const std::vector<Case> cases = {
      {"96x96", MakeJpeg(96, 96)},
      {"1x1", MakeJpeg(1, 1)},
      {"48x48 grey", MakeJpeg(48, 48, false, TJPF_GRAY)},
      {"64x64 cmyk", MakeJpeg(64, 64, false, TJPF_CMYK)},
      {"padded to exactly 12000 characters", PadJpeg(MakeJpeg(96, 96), 9000)},
  };
  for (const auto& c : cases) {
    std::string b64 = Base64(c.jpeg);
    // Stops the test if a picture outgrew the limit, so that this is not mistaken for a wrong
    // refusal.
    ASSERT_LE(b64.size(), 12000u) << c.name;
    EXPECT_TRUE(validAvatar(b64)) << c.name;
  }
  EXPECT_EQ(Base64(cases.back().jpeg).size(), 12000u);
}

TEST(ValidAvatar, RefusesWrongSizeFormatLengthOrEncoding) {
  const std::vector<unsigned char> good = MakeJpeg(64, 64);
  std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
  ASSERT_TRUE(HeaderParses(truncated));  // so only the full decode can refuse it

  // A real PNG header: signature and IHDR of a 1x1 picture.
  const std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13,
                                          'I',  'H', 'D', 'R', 0,    0,    0,    1,    0, 0, 0, 1,
                                          8,    2,   0,   0,   0,    0x90, 0x77, 0x53, 0xDE};

  // The dimensions are allowed and the file is whole. Noise at quality 100 makes it too long, so
  // length is what refuses it.
  const std::vector<unsigned char> noisy = MakeJpeg(96, 96, true, TJPF_RGB, 100);
  ASSERT_GT(Base64(noisy).size(), 12000u);
  // 9003 bytes are 3001 groups of three, giving 12004 characters: the next length above 12000 that
  // complete Base64 can have.
  const std::string padded12004 = Base64(PadJpeg(MakeJpeg(96, 96), 9003));
  ASSERT_EQ(padded12004.size(), 12004u);

  const std::string goodB64 = Base64(good);
  // The URL alphabet's two characters, one at a time, in place of their standard ones.
  auto swapped = [&](char from, char to) {
    std::string out = goodB64;
    // Swaps the first occurrence. The encoded picture must contain both '+' and '/'; the
    // expectation reports it if one is missing but does not stop, so the guard below keeps npos
    // from being used as an index.
    auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out[at] = to;
    return out;
  };

  struct Case {
    std::string_view name;
    std::string picture;
  };
  // Sizes go one pixel over the limit or break the square. The "!!!!" and "====" rows replace four
  // characters with four, so the total length stays right and only the content is wrong.
  const std::vector<Case> cases = {
      {"97x97", Base64(MakeJpeg(97, 97))},
      {"64x32", Base64(MakeJpeg(64, 32))},
      {"32x64", Base64(MakeJpeg(32, 64))},
      {"png", Base64(png)},
      {"truncated jpeg", Base64(truncated)},
      {"12001 characters", std::string(12001, 'A')},
      {"12004 characters of a valid jpeg", padded12004},
      {"noisy 96x96 beyond the limit", Base64(noisy)},
      {"not base64", "!!!!" + goodB64.substr(4)},
      {"missing padding", goodB64.substr(0, goodB64.size() - 1)},
      {"padding in the middle", goodB64.substr(0, 8) + "====" + goodB64.substr(12)},
      {"url alphabet minus", swapped('+', '-')},
      {"url alphabet underscore", swapped('/', '_')},
      {"line break", goodB64.substr(0, 76) + "\n" + goodB64.substr(76)},
      {"data url prefix", "data:image/jpeg;base64," + goodB64},
      {"padding only", "===="},
      {"three padding characters", goodB64.substr(0, goodB64.size() - 4) + "A==="},
  };
  // The undamaged text has to pass first; otherwise the refusals of its altered copies would prove
  // nothing.
  ASSERT_TRUE(validAvatar(goodB64));
  for (const auto& c : cases) EXPECT_FALSE(validAvatar(c.picture)) << c.name;
}

}  // namespace
}  // namespace velmora::hub
