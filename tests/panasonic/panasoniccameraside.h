#pragma once

#include <QByteArray>

// The camera's side of the Panasonic HTTP protocol for tests, written apart
// from the plugin's encoder so that a fault there is not mirrored here.
namespace panasonictest {

// The command in a request target: "/cgi-bin/aw_ptz?cmd=%23PTS5050&res=1"
// gives "#PTS5050"; anything else gives an empty text.
inline QByteArray commandOf(const QByteArray &target)
{
    const QByteArray head = "/cgi-bin/aw_ptz?cmd=";
    const QByteArray tail = "&res=1";
    if (!target.startsWith(head) || !target.endsWith(tail))
        return {};
    return QByteArray::fromPercentEncoding(target.mid(head.size(), target.size() - head.size() - tail.size()));
}

// What a camera answers to a command: the echo with its reply prefix, the
// power state for the power query, or
// ER1 (unsupported) for what it does not know.
inline QByteArray answerTo(const QByteArray &command)
{
    if (command.size() == 8 && command.startsWith("#PTS"))
        return "pTS" + command.mid(4);
    if (command.size() == 4 && command.startsWith("#Z"))
        return "zS" + command.mid(2);
    if (command.size() == 4 && (command.startsWith("#M") || command.startsWith("#R")))
        return "s" + command.mid(2);
    if (command.size() == 4 && command.startsWith("#D1"))
        return "d1" + command.mid(3);
    if (command == "#O")
        return "p1"; // power on
    return "ER1:" + command.mid(1, 2);
}

} // namespace panasonictest
