#include "simflood.h"
#include "simtestlink.h"

#include <QtTest>

// The virtual camera's sprayer: the soak counts on its look-alikes never
// being answers a controller may take as its own, and on its datagrams going
// where the camera's answers go.
class tst_SimFlood : public QObject
{
    Q_OBJECT

private slots:
    void datagramsGoToTheLastSender()
    {
        SimTestLink link;
        SimFlood flood(&link, 3);
        SimPeer controller;
        controller.address = QHostAddress(QStringLiteral("127.0.0.1"));
        controller.port = 52381;
        link.inject(QByteArray::fromHex("8101060100000303ff"), controller);
        flood.setRate(2000);
        QTRY_VERIFY_WITH_TIMEOUT(link.sent.size() >= 50, 2000);
        flood.setRate(0);
        QCOMPARE(link.lastPeer, controller);
        QCOMPARE(flood.counters().sent, qint64(link.sent.size()));
    }

    void lookalikesAnswerNothingOfTheController()
    {
        SimTestLink link;
        SimFlood flood(&link, 5);
        int empty = 0, large = 0, header = 0, plain = 0;
        for (int i = 0; i < 20000; ++i) {
            bool lookalike = false;
            const QByteArray item = flood.nextItem(&lookalike);
            empty += item.isEmpty();
            large += item.size() > 1024;
            QVERIFY(item.size() <= 65507);
            if (!lookalike)
                continue;
            if (item.at(0) == 0x01) {
                // Behind the header: a reply whose sequence number is far
                // above any a controller reaches after its RESET.
                ++header;
                QCOMPARE(item.left(2).toHex(), QByteArray("0111"));
                QCOMPARE((quint8(item.at(2)) << 8) | quint8(item.at(3)), item.size() - 8);
                QVERIFY(quint8(item.at(4)) & 0x80);
            } else {
                // Plain: never on the camera's sockets 1 and 2.
                ++plain;
                QCOMPARE(quint8(item.at(0)) & 0x8F, 0x80);
                QVERIFY((item.at(1) & 0x0F) >= 3);
                QCOMPARE(quint8(item.back()), 0xFF);
            }
        }
        QVERIFY(empty > 0 && large > 0 && header > 0 && plain > 0);
    }

    void lineGetsChunksWithPlainLookalikes()
    {
        SimTestLink line(true);
        SimFlood flood(&line, 9);
        int lookalikes = 0;
        for (int i = 0; i < 2000; ++i) {
            bool lookalike = false;
            const QByteArray chunk = flood.nextItem(&lookalike);
            QVERIFY(!chunk.isEmpty() && chunk.size() <= 256);
            if (lookalike) {
                ++lookalikes;
                QVERIFY(quint8(chunk.at(0)) != 0x01);
            }
        }
        QVERIFY(lookalikes > 0);
    }
};

QTEST_GUILESS_MAIN(tst_SimFlood)
#include "tst_simflood.moc"
