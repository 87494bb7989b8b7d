/*
 * Feeds literal HTTP answers to an HttpResponseReader and checks what it makes of them, with no
 * socket involved. A table of single answers covers where the body ends and whether the connection
 * may carry another request. A second test sends three answers through one reader with reset()
 * between them. feed() returns the state reached so far, and finish() stands for the end of the
 * connection.
 */
#include "connection/httpresponsereader.h"

#include <QtTest>

class tst_HttpResponseReader : public QObject
{
    Q_OBJECT

private slots:
    void keepsConnectionOnlyWhenTheServerDoes_data();
    void keepsConnectionOnlyWhenTheServerDoes();
    void resetLeavesNothingOfTheLastAnswer();
};

void tst_HttpResponseReader::keepsConnectionOnlyWhenTheServerDoes_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("finished"); // the connection ended after the bytes
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("keeps");
    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nd11") << false
                              << QByteArray("d11") << true;
    QTest::newRow("HTTP/1.1, Connection: close")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nd11") << false
        << QByteArray("d11") << false;
    // The header name is in lower case and the token comes second in a list with a capital, so
    // comparing the whole value with "close" would miss it.
    QTest::newRow("HTTP/1.1, connection: Close, other tokens")
        << QByteArray("HTTP/1.1 200 OK\r\nconnection: TE, Close\r\nContent-Length: 3\r\n\r\nd11") << false
        << QByteArray("d11") << false;
    QTest::newRow("HTTP/1.1, chunked")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nd11\r\n0\r\n\r\n") << false
        << QByteArray("d11") << true;
    QTest::newRow("HTTP/1.1, no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << QByteArray()
                                          << true;
    // With neither a length nor chunks, the body ends where the connection does: finish()
    // completes the answer, and no connection is left to keep.
    QTest::newRow("HTTP/1.1, body to the end") << QByteArray("HTTP/1.1 200 OK\r\n\r\nd11") << true
                                               << QByteArray("d11") << false;
    // The eight bytes past Content-Length stay out of the body, and they cost the connection that
    // HTTP/1.1 would keep by default.
    QTest::newRow("HTTP/1.1, bytes after the answer")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nd11HTTP/1.1") << false << QByteArray("d11")
        << false;
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nd11") << false
                              << QByteArray("d11") << false;
    QTest::newRow("HTTP/1.0, keep-alive")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nd11") << false
        << QByteArray("d11") << true;
    // The interim 100 answer has no Connection header, so the expected false has to come from the
    // final answer behind it.
    QTest::newRow("interim keep-alive, final close")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nd11")
        << false << QByteArray("d11") << false;
}

void tst_HttpResponseReader::keepsConnectionOnlyWhenTheServerDoes()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, finished);
    QFETCH(QByteArray, body);
    QFETCH(bool, keeps);
    HttpResponseReader reader(1024);
    reader.feed(answer.constData(), answer.size());
    if (finished)
        reader.finish();
    QCOMPARE(reader.state(), HttpResponseReader::State::Complete);
    QCOMPARE(reader.body(), body);
    QCOMPARE(reader.keepsConnection(), keeps);
}

// One reader reads every answer of a kept connection: what one answer set
// (a length, a chunk, a failure, a close) is gone for the next.
void tst_HttpResponseReader::resetLeavesNothingOfTheLastAnswer()
{
    HttpResponseReader reader(1024);
    // "zz" is no hexadecimal chunk size, so the reader fails in the middle of a chunked body, with
    // a failure to clear.
    const QByteArray failed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    QCOMPARE(reader.feed(failed.constData(), failed.size()), HttpResponseReader::State::Failed);
    reader.reset();
    const QByteArray closing = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnone";
    QCOMPARE(reader.feed(closing.constData(), closing.size()), HttpResponseReader::State::Complete);
    QVERIFY(!reader.keepsConnection());
    reader.reset();
    QCOMPARE(reader.state(), HttpResponseReader::State::Reading);
    QVERIFY(reader.failure().isEmpty());
    const QByteArray next = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npTS5050";
    // The status line and its line end take 17 bytes, so 20 bytes stop after "Con": the reader
    // must keep a partial header line between calls.
    QCOMPARE(reader.feed(next.constData(), 20), HttpResponseReader::State::Reading);
    QCOMPARE(reader.feed(next.constData() + 20, next.size() - 20), HttpResponseReader::State::Complete);
    QCOMPARE(reader.status(), 200);
    QCOMPARE(reader.reason(), QByteArray("OK"));
    QCOMPARE(reader.body(), QByteArray("pTS5050"));
    QVERIFY(reader.keepsConnection());
}

QTEST_GUILESS_MAIN(tst_HttpResponseReader)
#include "tst_httpresponsereader.moc"
