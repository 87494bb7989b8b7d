#include "simcontrol.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

// The virtual VISCA camera of the QML test, on its own loopback address and a
// port of its own, and on a pseudo-terminal: the context property "sim".
class Setup : public QObject
{
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        m_sim.reset(new SimControl(SimControl::Protocol::Visca, QStringLiteral("127.0.0.31"), 52917));
        if (!m_sim->isListening())
            qFatal("the virtual camera cannot listen on 127.0.0.31:52917");
        engine->rootContext()->setContextProperty(QStringLiteral("sim"), m_sim.data());
    }
    void cleanupTestCase() { m_sim.reset(); }

private:
    QScopedPointer<SimControl> m_sim;
};

QUICK_TEST_MAIN_WITH_SETUP(viscaintegration, Setup)

#include "main.moc"
