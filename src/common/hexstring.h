#pragma once

#include <QByteArray>
#include <QString>

// Bytes as upper-case hex pairs separated by single spaces ("81 01 06 01 FF"),
// the form every protocol log line uses. Empty input gives empty text.
QString toHexString(const QByteArray &bytes);

// Bytes for a log line about outside input: toHexString() of at most the first
// `limit` bytes, followed by " ... (N bytes)" when there were more, so that a
// 64 KB datagram makes a line of 200 characters, not of 192 KB.
constexpr int hexDumpLimit = 64;
QString toHexDump(const QByteArray &bytes, int limit = hexDumpLimit);
