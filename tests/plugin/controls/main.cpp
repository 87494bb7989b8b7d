#include <QQmlEngine>
#include <QtQuickTest>

// Puts the test-only QtQuickUtils ahead of the real one in the build tree, so
// the components record their pointer moves instead of moving the pointer.
class Setup : public QObject
{
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral(PTZ_TEST_HOST_MODULE_DIR));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(inputcontrols, Setup)

#include "main.moc"
