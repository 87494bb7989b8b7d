#pragma once

#include "simlink.h"

#include <QByteArrayList>

// A link double for the virtual camera's protocol tests: inject() plays the
// controller's side, `sent` records the camera's answers.
class SimTestLink : public SimLink
{
public:
    explicit SimTestLink(bool stream = false) : m_stream(stream) {}

    bool isStream() const override { return m_stream; }
    bool send(const QByteArray &bytes, const SimPeer &to) override
    {
        sent.append(bytes);
        lastPeer = to;
        return true;
    }
    QString where() const override { return QStringLiteral("test"); }

    void inject(const QByteArray &bytes, const SimPeer &from = SimPeer()) { emit received(bytes, from); }
    QByteArrayList take()
    {
        QByteArrayList out;
        out.swap(sent);
        return out;
    }

    QByteArrayList sent;
    SimPeer lastPeer;

private:
    bool m_stream;
};

// Hex rows of a table: "9041ff 9051ff" gives two packets.
inline QByteArrayList hexList(const char *text)
{
    QByteArrayList out;
    for (const QByteArray &part : QByteArray(text).split(' ')) {
        if (!part.isEmpty())
            out.append(QByteArray::fromHex(part));
    }
    return out;
}
