#pragma once

#include <QByteArray>
#include <QString>

// Bytes as upper-case hex pairs separated by single spaces ("81 01 06 01 FF"),
// the form every protocol log line uses. Empty input gives empty text.
QString toHexString(const QByteArray &bytes);
