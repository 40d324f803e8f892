// How names look to a reader, through ICU's normaliser and spoof checker.
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>

#include <memory>

#include "base/utf8_text.h"

namespace pelorin::utf8 {
namespace {

struct LookSpoofCheckerClose {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Opened once; ICU lets threads share a checker that is no longer changed.
const USpoofChecker* spoofChecker() {
  // The static is initialised once even when threads race. A failed open leaves a null that is
  // kept, so look() then goes on without a skeleton.
  static const std::unique_ptr<USpoofChecker, LookSpoofCheckerClose> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, LookSpoofCheckerClose> opened(uspoof_open(&status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return checker.get();
}

// Two passes: the first has no buffer and only counts the units, which ICU reports as an overflow
// that is cleared here; the second fills a buffer of exactly that size. A real failure stays in
// `status` for the caller.
std::u16string utf16OfText(std::string_view text, UErrorCode& status) {
  std::int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), std::int32_t(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  std::u16string units(std::size_t(length), u'\0');
  if (U_SUCCESS(status)) {
    u_strFromUTF8(units.data(), length, nullptr, text.data(), std::int32_t(text.size()), &status);
  }
  return units;
}

// NFKC, then the skeleton; nothing when ICU cannot give them.
std::optional<std::string> confusablesSkeleton(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const std::u16string units = utf16OfText(text, status);
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  const USpoofChecker* checker = spoofChecker();
  // ICU calls do nothing once `status` has failed, so this one check covers the conversion as well
  // as the normaliser.
  if (U_FAILURE(status) || !checker) return std::nullopt;

  // The spare room can save a second call, but compatibility forms can grow: ten U+FB03 ligatures
  // are 10 units, the buffer holds 26, and NFKC gives 30, so the branch below retries with the
  // length ICU returned.
  std::u16string folded(units.size() + 16, u'\0');
  std::int32_t length = unorm2_normalize(nfkc, units.data(), std::int32_t(units.size()), folded.data(),
                                         std::int32_t(folded.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    folded.assign(std::size_t(length), u'\0');
    length = unorm2_normalize(nfkc, units.data(), std::int32_t(units.size()), folded.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Without this cut, the unused zero units would go into the skeleton.
  folded.resize(std::size_t(length));

  // A skeleton can be longer than its text (m becomes rn), hence the doubled room and the same
  // retry.
  std::u16string shape(folded.size() * 2 + 16, u'\0');
  length = uspoof_getSkeleton(checker, 0, folded.data(), std::int32_t(folded.size()), shape.data(),
                              std::int32_t(shape.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    shape.assign(std::size_t(length), u'\0');
    length = uspoof_getSkeleton(checker, 0, folded.data(), std::int32_t(folded.size()), shape.data(), length,
                                &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  shape.resize(std::size_t(length));

  std::int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, shape.data(), std::int32_t(shape.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  std::string result(std::size_t(bytes), '\0');
  if (U_SUCCESS(status)) u_strToUTF8(result.data(), bytes, nullptr, shape.data(), std::int32_t(shape.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return result;
}

}  // namespace

std::string look(std::string_view shown) {
  if (!decode(shown)) return std::string(shown);
  // The spaces are merged after the skeleton, which maps every kind of space
  // that looks like one to a plain space.
  const std::optional<std::string> folded = confusablesSkeleton(shown);
  auto decoded = decode(folded ? std::string_view(*folded) : shown);
  if (!decoded) return std::string(shown);
  std::u32string looks;
  for (char32_t c : trimmed(*decoded, isSpaceOrNewline)) {
    if (!isSpaceOrNewline(c)) {
      // After trimming, the first character is not a space, so `looks` is not empty when back() is
      // read. Text of spaces alone skips the loop and gives the empty text.
      looks += c;
    } else if (looks.back() != U' ') {
      looks += U' ';
    }
  }
  return encode(looks);
}

}  // namespace pelorin::utf8
