#pragma once

#include <QObject>
#include <QString>

// One game controller as the joystick object the joystick control listens to.
//
// joystickMoved(index, axis, value) reports an absolute deflection from -1.0
// to 1.0: "x" is the left stick's horizontal axis (+ right), "y" its vertical
// axis (+ pushed away from the player, i.e. up: the controller's own axis
// grows downwards and is negated), "z" the right stick's horizontal axis
// (+ right).
//
// joystickIncremented(index, axis, value) reports a step count that holds
// while buttons are held: the D-pad gives "x" (-1 left, +1 right) and "y"
// (+1 up, -1 down), the shoulder buttons give "z" (-1 left, +1 right);
// opposite buttons held together cancel, and releasing them reports 0.
//
// When the controller goes away, every axis is reported as 0 so that nothing
// driven by it keeps moving.
//
// The object knows no input library: a backend feeds it the controller's
// stick positions and buttons in the controller's own terms.
class Joystick : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int index READ index CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)

public:
    enum class Stick { LeftX, LeftY, RightX };
    enum class Button { DPadLeft, DPadRight, DPadUp, DPadDown, LeftShoulder, RightShoulder };

    Joystick(int index, const QString &name, QObject *parent = nullptr);

    int index() const { return m_index; }
    QString name() const { return m_name; }

    // A stick axis at value, -1.0 to 1.0 with the controller's own signs
    // (LeftY grows downwards). Repeating the current value reports nothing.
    void setStick(Stick stick, double value);
    void setButton(Button button, bool down);

    // Reports every stick axis as 0, and 0 steps on every step axis that was
    // stepping, and forgets the buttons held.
    void release();

signals:
    void joystickMoved(int index, const QString &axis, double value);
    void joystickIncremented(int index, const QString &axis, int value);

private:
    // A pair of opposite buttons that make one step axis.
    struct StepAxis
    {
        bool minus = false;
        bool plus = false;
        int steps() const { return int(plus) - int(minus); }
    };
    void setStepButton(StepAxis &stepAxis, const QString &axis, bool plusSide, bool down);

    const int m_index;
    const QString m_name;
    double m_sticks[3] = {0.0, 0.0, 0.0};
    StepAxis m_stepX;
    StepAxis m_stepY;
    StepAxis m_stepZ;
    const QString m_axisX = QStringLiteral("x");
    const QString m_axisY = QStringLiteral("y");
    const QString m_axisZ = QStringLiteral("z");
};
