// Decoding of text bodies: transfer encoding, then charset into UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "qaxlibs/rawmessage/io.h"

namespace orvo::rawmessage {

struct TextBody {
  ReaderPtr reader;  // UTF-8 text; on failure the stream that was passed in
  Error err;
};

// The body with its transfer encoding undone and its charset converted to
// UTF-8. Unknown encodings and charsets fail at once; malformed base64 or
// quoted-printable data fails a later read.
TextBody TextBodyReader(std::string_view transfer_encoding, std::string_view charset, ReaderPtr body);

// Decoders of the transfer encodings alone.
ReaderPtr NewBase64Reader(ReaderPtr src);
ReaderPtr NewQuotedPrintableReader(ReaderPtr src);

// The ICU converter name for a charset label, by the lookup order of
// TextBodyReader; fails with "charset %q: ..." texts.
Result<std::string> LookupCharset(std::string_view charset);

}  // namespace orvo::rawmessage
