#include "joystick.h"

#include <QGamepad>

Joystick::Joystick(QGamepad *gamepad, QObject *parent)
    : QObject(parent)
    , m_gamepad(gamepad)
{
    m_gamepad->setParent(this);
    connect(m_gamepad, &QGamepad::nameChanged, this, &Joystick::nameChanged);
    connect(m_gamepad, &QGamepad::connectedChanged, this, [this](bool connected) {
        if (!connected)
            release();
    });

    connect(m_gamepad, &QGamepad::axisLeftXChanged, this,
            [this](double value) { emit joystickMoved(index(), m_axisX, value); });
    connect(m_gamepad, &QGamepad::axisLeftYChanged, this,
            [this](double value) { emit joystickMoved(index(), m_axisY, value == 0.0 ? 0.0 : -value); });
    connect(m_gamepad, &QGamepad::axisRightXChanged, this,
            [this](double value) { emit joystickMoved(index(), m_axisZ, value); });

    connect(m_gamepad, &QGamepad::buttonLeftChanged, this,
            [this](bool down) { setStepButton(m_stepX, m_axisX, false, down); });
    connect(m_gamepad, &QGamepad::buttonRightChanged, this,
            [this](bool down) { setStepButton(m_stepX, m_axisX, true, down); });
    connect(m_gamepad, &QGamepad::buttonDownChanged, this,
            [this](bool down) { setStepButton(m_stepY, m_axisY, false, down); });
    connect(m_gamepad, &QGamepad::buttonUpChanged, this,
            [this](bool down) { setStepButton(m_stepY, m_axisY, true, down); });
    connect(m_gamepad, &QGamepad::buttonL1Changed, this,
            [this](bool down) { setStepButton(m_stepZ, m_axisZ, false, down); });
    connect(m_gamepad, &QGamepad::buttonR1Changed, this,
            [this](bool down) { setStepButton(m_stepZ, m_axisZ, true, down); });
}

int Joystick::index() const
{
    return m_gamepad->deviceId();
}

QString Joystick::name() const
{
    return m_gamepad->name();
}

void Joystick::setStepButton(StepAxis &stepAxis, const QString &axis, bool plusSide, bool down)
{
    const int before = stepAxis.steps();
    (plusSide ? stepAxis.plus : stepAxis.minus) = down;
    if (stepAxis.steps() != before)
        emit joystickIncremented(index(), axis, stepAxis.steps());
}

void Joystick::release()
{
    for (const QString &axis : {m_axisX, m_axisY, m_axisZ})
        emit joystickMoved(index(), axis, 0.0);
    const auto releaseSteps = [this](StepAxis &stepAxis, const QString &axis) {
        const bool wasStepping = stepAxis.steps() != 0;
        stepAxis = StepAxis();
        if (wasStepping)
            emit joystickIncremented(index(), axis, 0);
    };
    releaseSteps(m_stepX, m_axisX);
    releaseSteps(m_stepY, m_axisY);
    releaseSteps(m_stepZ, m_axisZ);
}
