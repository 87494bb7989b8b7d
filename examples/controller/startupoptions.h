#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantList>

// What the command line asks of the example application, handed to QML as the
// context property "startup", and the few services QML needs from C++.
class StartupOptions : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList cameras READ cameras CONSTANT)
    Q_PROPERTY(bool tour READ tour CONSTANT)
    Q_PROPERTY(int stepTimeout READ stepTimeout CONSTANT)

public:
    // Parses the arguments; on a mistake prints it and returns false.
    bool parse(const QStringList &arguments);

    QVariantList cameras() const { return m_cameras; }
    bool tour() const { return m_tour; }
    int stepTimeout() const { return m_stepTimeout; }

    // One camera from "protocol,connection,where[,key=value...]", e.g.
    // "visca,udp,127.0.0.2:52381" or "pelco,serial,/dev/pts/3,baud=9600".
    // Empty map and `error` set when the text is not understood.
    static QVariantMap parseCamera(const QString &text, QString *error);

    // For QML: a line on standard output (the tour's report).
    Q_INVOKABLE void print(const QString &line) const;
    // For QML: whether the plugin built a protocol controller for the camera
    // (it is the camera's QObject child).
    Q_INVOKABLE bool hasController(QObject *camera) const;

private:
    QVariantList m_cameras;
    bool m_tour = false;
    int m_stepTimeout = 15000;
};
