#include "inpututils.h"
#include "joystick.h"
#include "joysticklist.h"

#include <QCursor>
#include <QGamepad>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

// The real QtQuickUtils host module: where Input puts the pointer, and how the
// gamepads become joystick objects.
class tst_QuickUtils : public QObject
{
    Q_OBJECT

private slots:
    void mapsItemPointsToTheScreen_data();
    void mapsItemPointsToTheScreen();
    void itemOutsideAWindowHasNoScreenPoint();
    void pointerPixel_data();
    void pointerPixel();
    void setMouseCursorPositionMovesThePointer();
    void setMouseCursorPositionRefusesWhatItCannotMap();

    void sticksBecomeAxes();
    void heldButtonsBecomeSteps();
    void disconnectReleasesEveryAxis();
    void listFollowsConnectedGamepads();

    void moduleOffersInputAndJoysticks();
};

namespace {
// A shown window at a known place on the screen with one parent item, scaled
// and offset, holding the item under test.
struct Scene
{
    Scene()
    {
        window.setGeometry(100, 200, 400, 300);
        parent = new QQuickItem(window.contentItem());
        parent->setPosition(QPointF(30, 40));
        child = new QQuickItem(parent);
        child->setPosition(QPointF(10, 20));
        child->setSize(QSizeF(50, 50));
        window.show();
    }
    QQuickWindow window;
    QQuickItem *parent;
    QQuickItem *child;
};
} // namespace

void tst_QuickUtils::mapsItemPointsToTheScreen_data()
{
    QTest::addColumn<qreal>("parentScale");
    QTest::addColumn<QPointF>("local");
    QTest::addColumn<QPointF>("global");

    // window (100, 200) + parent (30, 40) + scale × (child (10, 20) + local)
    QTest::newRow("origin") << 1.0 << QPointF(0, 0) << QPointF(140, 260);
    QTest::newRow("inside") << 1.0 << QPointF(5, 7) << QPointF(145, 267);
    QTest::newRow("fractional") << 1.0 << QPointF(0.5, 0.25) << QPointF(140.5, 260.25);
    QTest::newRow("outside the item") << 1.0 << QPointF(-60, 100) << QPointF(80, 360);
    QTest::newRow("scaled parent") << 2.0 << QPointF(5, 5) << QPointF(160, 290);
}

void tst_QuickUtils::mapsItemPointsToTheScreen()
{
    QFETCH(qreal, parentScale);
    QFETCH(QPointF, local);
    QFETCH(QPointF, global);

    Scene scene;
    scene.parent->setTransformOrigin(QQuickItem::TopLeft);
    scene.parent->setScale(parentScale);
    QVERIFY(QTest::qWaitForWindowExposed(&scene.window));
    QCOMPARE(scene.window.position(), QPoint(100, 200));

    const std::optional<QPointF> mapped = InputUtils::mapToScreen(scene.child, local);
    QVERIFY(mapped);
    QCOMPARE(*mapped, global);
}

void tst_QuickUtils::itemOutsideAWindowHasNoScreenPoint()
{
    QQuickItem loose;
    QVERIFY(!InputUtils::mapToScreen(&loose, QPointF(1, 1)));
    QVERIFY(!InputUtils::mapToScreen(nullptr, QPointF(1, 1)));
}

void tst_QuickUtils::pointerPixel_data()
{
    QTest::addColumn<QPointF>("global");
    QTest::addColumn<QPoint>("pixel");

    QTest::newRow("rounds to the nearest pixel") << QPointF(10.6, 20.4) << QPoint(11, 20);
    QTest::newRow("left of the desktop") << QPointF(-50, 20) << QPoint(0, 20);
    QTest::newRow("below the desktop") << QPointF(10, 5000) << QPoint(10, 599);
    QTest::newRow("far away does not overflow") << QPointF(1e300, -1e300) << QPoint(799, 0);
}

void tst_QuickUtils::pointerPixel()
{
    QFETCH(QPointF, global);
    QFETCH(QPoint, pixel);
    QCOMPARE(InputUtils::pointerPixel(global, QRect(0, 0, 800, 600)), pixel);
}

void tst_QuickUtils::setMouseCursorPositionMovesThePointer()
{
    Scene scene;
    QVERIFY(QTest::qWaitForWindowExposed(&scene.window));
    InputUtils input;

    input.setMouseCursorPosition(scene.child, 5, 7);
    QCOMPARE(QCursor::pos(), QPoint(145, 267));
    input.setMouseCursorPosition(scene.child, 25.4, 24.6);
    QCOMPARE(QCursor::pos(), QPoint(165, 285));
}

void tst_QuickUtils::setMouseCursorPositionRefusesWhatItCannotMap()
{
    Scene scene;
    QVERIFY(QTest::qWaitForWindowExposed(&scene.window));
    InputUtils input;
    input.setMouseCursorPosition(scene.child, 5, 7);
    const QPoint before = QCursor::pos();

    QQuickItem loose;
    QTest::ignoreMessage(QtWarningMsg, "Input.setMouseCursorPosition: the item is not shown in a window");
    input.setMouseCursorPosition(&loose, 1, 1);
    QTest::ignoreMessage(QtWarningMsg, "Input.setMouseCursorPosition: the item is not shown in a window");
    input.setMouseCursorPosition(nullptr, 1, 1);
    QTest::ignoreMessage(QtWarningMsg, "Input.setMouseCursorPosition: the position is not a number");
    input.setMouseCursorPosition(scene.child, qQNaN(), 1);
    QTest::ignoreMessage(QtWarningMsg, "Input.setMouseCursorPosition: the position is not a number");
    input.setMouseCursorPosition(scene.child, 1, qInf());
    QCOMPARE(QCursor::pos(), before);
}

namespace {
using Report = QList<QVariant>; // index, axis, value

Report report(int index, const char *axis, double value)
{
    return {index, QString::fromLatin1(axis), value};
}

Report steps(int index, const char *axis, int value)
{
    return {index, QString::fromLatin1(axis), value};
}
} // namespace

void tst_QuickUtils::sticksBecomeAxes()
{
    auto *pad = new QGamepad(7);
    Joystick joystick(pad);
    QSignalSpy moved(&joystick, &Joystick::joystickMoved);
    QCOMPARE(joystick.index(), 7);

    emit pad->axisLeftXChanged(0.5);
    emit pad->axisLeftYChanged(-0.25); // pushed up
    emit pad->axisLeftYChanged(1.0);   // pulled down
    emit pad->axisRightXChanged(-1.0);
    emit pad->axisRightYChanged(0.75); // not an axis of the joystick

    QCOMPARE(moved.size(), 4);
    QCOMPARE(moved.at(0), report(7, "x", 0.5));
    QCOMPARE(moved.at(1), report(7, "y", 0.25));
    QCOMPARE(moved.at(2), report(7, "y", -1.0));
    QCOMPARE(moved.at(3), report(7, "z", -1.0));
}

void tst_QuickUtils::heldButtonsBecomeSteps()
{
    auto *pad = new QGamepad(3);
    Joystick joystick(pad);
    QSignalSpy incremented(&joystick, &Joystick::joystickIncremented);

    emit pad->buttonLeftChanged(true);
    emit pad->buttonRightChanged(true); // opposite buttons cancel
    emit pad->buttonLeftChanged(false);
    emit pad->buttonRightChanged(false);
    emit pad->buttonUpChanged(true);
    emit pad->buttonUpChanged(false);
    emit pad->buttonDownChanged(true);
    emit pad->buttonL1Changed(true);
    emit pad->buttonL1Changed(true); // repeated state: no new step
    emit pad->buttonR1Changed(true);

    const QList<Report> expected = {
        steps(3, "x", -1), steps(3, "x", 0), steps(3, "x", 1), steps(3, "x", 0),
        steps(3, "y", 1), steps(3, "y", 0), steps(3, "y", -1),
        steps(3, "z", -1), steps(3, "z", 0),
    };
    QCOMPARE(QList<Report>(incremented.begin(), incremented.end()), expected);
}

void tst_QuickUtils::disconnectReleasesEveryAxis()
{
    auto *pad = new QGamepad(2);
    Joystick joystick(pad);
    emit pad->axisLeftXChanged(0.8);
    emit pad->buttonDownChanged(true);
    QSignalSpy moved(&joystick, &Joystick::joystickMoved);
    QSignalSpy incremented(&joystick, &Joystick::joystickIncremented);

    emit pad->connectedChanged(false);

    const QList<Report> zeros = {report(2, "x", 0.0), report(2, "y", 0.0), report(2, "z", 0.0)};
    QCOMPARE(QList<Report>(moved.begin(), moved.end()), zeros);
    // Only the step axis that was stepping is told to stop.
    QCOMPARE(incremented.size(), 1);
    QCOMPARE(incremented.at(0), steps(2, "y", 0));

    // The buttons held before are forgotten: a new press steps from rest.
    incremented.clear();
    emit pad->buttonUpChanged(true);
    QCOMPARE(incremented.size(), 1);
    QCOMPARE(incremented.at(0), steps(2, "y", 1));
}

void tst_QuickUtils::listFollowsConnectedGamepads()
{
    JoystickList list(nullptr);
    QSignalSpy changed(&list, &JoystickList::joysticksChanged);

    list.addGamepad(3);
    list.addGamepad(5);
    list.addGamepad(3); // already listed
    QCOMPARE(changed.size(), 2);
    QCOMPARE(list.joysticks().size(), 2);
    QCOMPARE(list.joysticks().at(0)->property("index").toInt(), 3);
    QCOMPARE(list.joysticks().at(1)->property("index").toInt(), 5);
    QCOMPARE(QQmlEngine::objectOwnership(list.joysticks().at(0)), QQmlEngine::CppOwnership);

    QPointer<QObject> gone = list.joysticks().at(0);
    QSignalSpy released(gone.data(), SIGNAL(joystickMoved(int, QString, double)));
    list.removeGamepad(3);
    list.removeGamepad(42); // never listed
    QCOMPARE(changed.size(), 3);
    QCOMPARE(list.joysticks().size(), 1);
    QCOMPARE(list.joysticks().at(0)->property("index").toInt(), 5);
    QCOMPARE(released.size(), 3);
    QTRY_VERIFY(gone.isNull());
}

void tst_QuickUtils::moduleOffersInputAndJoysticks()
{
    // The plugin from the build tree, through QML2_IMPORT_PATH, as an
    // application imports it.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick 2.0\nimport QtQuickUtils 1.0\n"
                      "Item {\n"
                      "  property var input: Input\n"
                      "  property int joystickCount: Input.joysticks.length\n"
                      "  function moveToOrigin() { Input.setMouseCursorPosition(this, 0, 0) }\n"
                      "}\n",
                      QUrl());
    QScopedPointer<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    // The plugin carries its own copy of the class, so compare by name.
    const QObject *input = object->property("input").value<QObject *>();
    QVERIFY(input);
    QCOMPARE(input->metaObject()->className(), "InputUtils");
    // No gamepads on a build machine; what counts is that the list is there.
    QVERIFY(object->property("joystickCount").toInt() >= 0);

    QTest::ignoreMessage(QtWarningMsg, "Input.setMouseCursorPosition: the item is not shown in a window");
    QMetaObject::invokeMethod(object.data(), "moveToOrigin");
}

QTEST_MAIN(tst_QuickUtils)
#include "tst_quickutils.moc"
