// QR codes of links for the share-link dialog.
#pragma once

#include <string>

#include "base/result.h"

namespace ottersend::app {

// The QR code of `text` (error-correction level M, the smallest version that
// holds it, the standard's mask choice) with a one-module quiet zone, as a
// "data:image/png;base64," URL: 100 px wide, or 4 px per module when the code
// with its quiet zone is more than 100 modules across. Black on white.
Result<std::string> QRCodeDataURL(const std::string& text);

// The same image as PNG bytes.
Result<std::string> QRCodePNG(const std::string& text);

}  // namespace ottersend::app
