// Normalisation through ICU, where ICU is available (Linux).

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "agent/common/text.h"
#include "agent/platform/system/unicode_form.h"

namespace bridge {

std::string nfc(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const auto* form = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const auto source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Most names are in form C already: the quick check spares the copy.
  if (form->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  const auto normal = form->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace bridge
