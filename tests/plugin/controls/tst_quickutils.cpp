#include "inpututils.h"
#include "joystick.h"
#include "joysticklist.h"

#include <QCursor>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

#define SDL_MAIN_HANDLED
#include <SDL.h>

// The real QtQuickUtils host module: where Input puts the pointer, and how the
// game controllers become joystick objects.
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
    void releaseReportsEveryAxisAsZero();
    // Through SDL's virtual controllers. The plugin's copy of the list in the
    // module test below would take SDL events too: these come first.
    void controllerPluggedInBeforeTheListIsListed();
    void controllerInputReachesTheJoystick();
    void unpluggedControllerIsReleasedAndLeavesTheList();

    void moduleOffersInputAndJoysticks();
    // A controller plugged in reaches RealJoystickControl through the
    // module's Input.joysticks, and pulling it out stops the control.
    void realJoystickControlFollowsAPluggedController();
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

QList<Report> reports(const QSignalSpy &spy)
{
    return QList<Report>(spy.begin(), spy.end());
}
} // namespace

void tst_QuickUtils::sticksBecomeAxes()
{
    Joystick joystick(7, QStringLiteral("pad"));
    QSignalSpy moved(&joystick, &Joystick::joystickMoved);
    QCOMPARE(joystick.index(), 7);

    joystick.setStick(Joystick::Stick::LeftX, 0.5);
    joystick.setStick(Joystick::Stick::LeftX, 0.5); // unchanged: not reported again
    joystick.setStick(Joystick::Stick::LeftY, -0.25); // pushed up
    joystick.setStick(Joystick::Stick::LeftY, 1.0);   // pulled down
    joystick.setStick(Joystick::Stick::RightX, -1.0);

    const QList<Report> expected = {report(7, "x", 0.5), report(7, "y", 0.25), report(7, "y", -1.0),
                                    report(7, "z", -1.0)};
    QCOMPARE(reports(moved), expected);
}

void tst_QuickUtils::heldButtonsBecomeSteps()
{
    Joystick joystick(3, QStringLiteral("pad"));
    QSignalSpy incremented(&joystick, &Joystick::joystickIncremented);

    joystick.setButton(Joystick::Button::DPadLeft, true);
    joystick.setButton(Joystick::Button::DPadRight, true); // opposite buttons cancel
    joystick.setButton(Joystick::Button::DPadLeft, false);
    joystick.setButton(Joystick::Button::DPadRight, false);
    joystick.setButton(Joystick::Button::DPadUp, true);
    joystick.setButton(Joystick::Button::DPadUp, false);
    joystick.setButton(Joystick::Button::DPadDown, true);
    joystick.setButton(Joystick::Button::LeftShoulder, true);
    joystick.setButton(Joystick::Button::LeftShoulder, true); // repeated state: no new step
    joystick.setButton(Joystick::Button::RightShoulder, true);

    const QList<Report> expected = {
        steps(3, "x", -1), steps(3, "x", 0), steps(3, "x", 1), steps(3, "x", 0),
        steps(3, "y", 1), steps(3, "y", 0), steps(3, "y", -1),
        steps(3, "z", -1), steps(3, "z", 0),
    };
    QCOMPARE(reports(incremented), expected);
}

void tst_QuickUtils::releaseReportsEveryAxisAsZero()
{
    Joystick joystick(2, QStringLiteral("pad"));
    joystick.setStick(Joystick::Stick::LeftX, 0.8);
    joystick.setButton(Joystick::Button::DPadDown, true);
    QSignalSpy moved(&joystick, &Joystick::joystickMoved);
    QSignalSpy incremented(&joystick, &Joystick::joystickIncremented);

    joystick.release();

    const QList<Report> zeros = {report(2, "x", 0.0), report(2, "y", 0.0), report(2, "z", 0.0)};
    QCOMPARE(reports(moved), zeros);
    // Only the step axis that was stepping is told to stop.
    QCOMPARE(reports(incremented), QList<Report>{steps(2, "y", 0)});

    // What was held before is forgotten: a new press steps from rest, and
    // the stick's old position is not taken for its current one.
    incremented.clear();
    moved.clear();
    joystick.setButton(Joystick::Button::DPadUp, true);
    joystick.setStick(Joystick::Stick::LeftX, 0.8);
    QCOMPARE(reports(incremented), QList<Report>{steps(2, "y", 1)});
    QCOMPARE(reports(moved), QList<Report>{report(2, "x", 0.8)});
}

namespace {
// A controller that exists only inside SDL: attached, moved and pulled out
// through SDL's own calls, its events take SDL's real path (device, mapping,
// event queue) to the joystick list.
class VirtualController
{
public:
    VirtualController()
    {
        SDL_InitSubSystem(SDL_INIT_JOYSTICK);
        m_deviceIndex = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                  SDL_CONTROLLER_BUTTON_MAX, 0);
        if (m_deviceIndex >= 0)
            m_joystick = SDL_JoystickOpen(m_deviceIndex);
        if (!m_joystick)
            qWarning("virtual controller: %s", SDL_GetError());
    }
    ~VirtualController()
    {
        unplug();
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }
    bool isValid() const { return m_joystick != nullptr; }
    int instanceId() const { return SDL_JoystickInstanceID(m_joystick); }
    // The virtual device's axes and buttons are numbered as the game
    // controller's (SDL maps a virtual game controller one to one).
    void setAxis(SDL_GameControllerAxis axis, Sint16 value) { SDL_JoystickSetVirtualAxis(m_joystick, axis, value); }
    void setButton(SDL_GameControllerButton button, bool down)
    {
        SDL_JoystickSetVirtualButton(m_joystick, button, down ? SDL_PRESSED : SDL_RELEASED);
    }
    void unplug()
    {
        if (!m_joystick)
            return;
        const SDL_JoystickID id = instanceId();
        SDL_JoystickClose(m_joystick);
        m_joystick = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
    }

private:
    int m_deviceIndex = -1;
    SDL_Joystick *m_joystick = nullptr;
};

Joystick *listed(JoystickList *list, int instanceId)
{
    const QList<QObject *> joysticks = list->joysticks();
    for (QObject *object : joysticks) {
        auto *joystick = qobject_cast<Joystick *>(object);
        if (joystick && joystick->index() == instanceId)
            return joystick;
    }
    return nullptr;
}
} // namespace

void tst_QuickUtils::controllerPluggedInBeforeTheListIsListed()
{
    VirtualController controller;
    QVERIFY(controller.isValid());

    // The first use of the list in this process: the controller is already there.
    JoystickList *list = JoystickList::shared();
    QVERIFY(list->isAvailable());
    QTRY_VERIFY_WITH_TIMEOUT(listed(list, controller.instanceId()), 2000);
    QCOMPARE(QQmlEngine::objectOwnership(listed(list, controller.instanceId())), QQmlEngine::CppOwnership);
}

void tst_QuickUtils::controllerInputReachesTheJoystick()
{
    JoystickList *list = JoystickList::shared();
    VirtualController controller;
    QVERIFY(controller.isValid());
    QTRY_VERIFY_WITH_TIMEOUT(listed(list, controller.instanceId()), 2000);
    Joystick *joystick = listed(list, controller.instanceId());
    const int index = joystick->index();
    QSignalSpy moved(joystick, &Joystick::joystickMoved);
    QSignalSpy incremented(joystick, &Joystick::joystickIncremented);

    // Read by the list's own timer, on this thread.
    controller.setAxis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    QTRY_COMPARE_WITH_TIMEOUT(reports(moved), QList<Report>{report(index, "x", 1.0)}, 2000);
    controller.setAxis(SDL_CONTROLLER_AXIS_LEFTY, 32767); // pulled down
    controller.setAxis(SDL_CONTROLLER_AXIS_RIGHTX, -32768);
    controller.setAxis(SDL_CONTROLLER_AXIS_RIGHTY, 1000); // not an axis of the joystick
    controller.setButton(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    controller.setButton(SDL_CONTROLLER_BUTTON_A, true); // not a step button
    list->poll();
    const QList<Report> expected = {report(index, "x", 1.0), report(index, "y", -1.0),
                                    report(index, "z", -1.0)};
    QCOMPARE(reports(moved), expected);
    QCOMPARE(reports(incremented), QList<Report>{steps(index, "y", 1)});
    // (SDL reports the buttons of one update in the order of their numbers.)
    controller.setButton(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    list->poll();
    QCOMPARE(reports(incremented), (QList<Report>{steps(index, "y", 1), steps(index, "z", 1)}));
}

void tst_QuickUtils::unpluggedControllerIsReleasedAndLeavesTheList()
{
    JoystickList *list = JoystickList::shared();
    VirtualController stays;
    VirtualController leaves;
    QVERIFY(stays.isValid() && leaves.isValid());
    QTRY_VERIFY_WITH_TIMEOUT(listed(list, stays.instanceId()) && listed(list, leaves.instanceId()), 2000);
    const int leavingId = leaves.instanceId();
    QPointer<Joystick> gone = listed(list, leavingId);
    leaves.setAxis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    leaves.setButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    list->poll();
    QSignalSpy moved(gone.data(), &Joystick::joystickMoved);
    QSignalSpy incremented(gone.data(), &Joystick::joystickIncremented);
    QSignalSpy changed(list, &JoystickList::joysticksChanged);

    leaves.unplug();

    QTRY_VERIFY_WITH_TIMEOUT(!listed(list, leavingId), 2000);
    QCOMPARE(changed.size(), 1);
    QVERIFY(listed(list, stays.instanceId()));
    // Whatever SDL reported on the way out, the last word on every axis is 0.
    QVERIFY(!moved.isEmpty() && !incremented.isEmpty());
    for (const char *axis : {"x", "y", "z"}) {
        Report last;
        for (const Report &r : reports(moved)) {
            if (r.at(1).toString() == QLatin1String(axis))
                last = r;
        }
        QCOMPARE(last, report(leavingId, axis, 0.0));
    }
    QCOMPARE(reports(incremented).last(), steps(leavingId, "x", 0));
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
    // No controllers on a build machine; what counts is that the list is there.
    QVERIFY(object->property("joystickCount").toInt() >= 0);

    QTest::ignoreMessage(QtWarningMsg, "Input.setMouseCursorPosition: the item is not shown in a window");
    QMetaObject::invokeMethod(object.data(), "moveToOrigin");
}

void tst_QuickUtils::realJoystickControlFollowsAPluggedController()
{
    // Only the module's copy of the list may read SDL's queue now; this
    // program's own copy would take half of the events.
    delete JoystickList::shared();

    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick 2.0\nimport QtQuickUtils 1.0\nimport PTZCameraControl 1.0\n"
                      "RealJoystickControl {\n"
                      "  property int joystickCount: Input.joysticks.length\n"
                      "  inputJoystick: joystickCount > 0 ? Input.joysticks[joystickCount - 1] : null\n"
                      "  commandInterval: 20\n"
                      "}\n",
                      QUrl());
    QScopedPointer<QObject> control(component.create());
    QVERIFY2(control, qPrintable(component.errorString()));
    const int before = control->property("joystickCount").toInt();

    VirtualController controller;
    QVERIFY(controller.isValid());
    QTRY_COMPARE_WITH_TIMEOUT(control->property("joystickCount").toInt(), before + 1, 2000);
    QVERIFY(control->property("inputJoystick").value<QObject *>());

    controller.setAxis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    controller.setAxis(SDL_CONTROLLER_AXIS_LEFTY, -32768); // pushed up
    // Full deflection past the dead zone is 1.0, up to rounding.
    const auto fullDeflection = [&control](const char *output) {
        return qAbs(control->property(output).toDouble() - 1.0) < 1e-9;
    };
    QTRY_VERIFY_WITH_TIMEOUT(fullDeflection("valueX"), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(fullDeflection("valueY"), 2000);

    // Pulled out mid-deflection: the control lets go of it and stops.
    controller.unplug();
    QTRY_COMPARE_WITH_TIMEOUT(control->property("joystickCount").toInt(), before, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(control->property("valueX").toDouble(), 0.0, 2000);
    QCOMPARE(control->property("valueY").toDouble(), 0.0);
    if (before == 0)
        QVERIFY(!control->property("inputJoystick").value<QObject *>());
}

QTEST_MAIN(tst_QuickUtils)
#include "tst_quickutils.moc"
