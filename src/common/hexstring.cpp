/*
 * Formats bytes as hex text for log lines; toHexDump() shortens the input first and leaves the
 * formatting to toHexString().
 */
#include "common/hexstring.h"

QString toHexString(const QByteArray &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    if (bytes.isEmpty())
        return QString();
    QString text;
    // Three characters per byte, less the space the first one lacks: 5 bytes take 14.
    text.reserve(bytes.size() * 3 - 1);
    for (int i = 0; i < bytes.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up do not index digits negatively.
        const auto byte = static_cast<unsigned char>(bytes.at(i));
        if (i > 0)
            text += QLatin1Char(' ');
        text += QLatin1Char(digits[byte >> 4]);
        text += QLatin1Char(digits[byte & 0x0F]);
    }
    return text;
}

QString toHexDump(const QByteArray &bytes, int limit)
{
    if (bytes.size() <= limit)
        return toHexString(bytes);
    // fromRawData() wraps the bytes without copying them; a negative limit counts as 0.
    return toHexString(QByteArray::fromRawData(bytes.constData(), qMax(limit, 0)))
        + QStringLiteral(" ... (%1 bytes)").arg(bytes.size());
}
