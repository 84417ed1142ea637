/** @brief Fuzzes the web-request session's reading of an HTTP reply's status line and head. */
#include "helper/webrequest/QFHTTPResponseHead.h"

#include <cstddef>
#include <cstdint>

// Cuts the input in two at the first CRLF, as the parser takes the status line and the header
// lines separately.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype lineEnd = text.indexOf(QStringLiteral("\r\n"));
    // The status line keeps its CRLF, hence the + 2. Without a CRLF the whole text is the status
    // line and the head is empty.
    const QString statusLine = lineEnd < 0 ? text : text.left(lineEnd + 2);
    const QString head = lineEnd < 0 ? QString() : text.mid(lineEnd + 2);
    if (const auto parsed = QFHTTPResponseHead::parseStatus(
            statusLine, head, QUrl(QStringLiteral("http://www.example.com/")))) {
        (void)parsed->expectedContentLength();
        (void)parsed->isRedirect();
    }
    return 0;
}
