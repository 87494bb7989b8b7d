/*
 * Turns controller input into axis signals. Stick values go out as absolute deflections, and each
 * pair of opposite buttons is reduced to a step of -1, 0 or 1; both are compared with the stored
 * state, so unchanged input is silent. release() returns that state to neutral and reports it.
 */
#include "joystick.h"

Joystick::Joystick(int index, const QString &name, QObject *parent)
    : QObject(parent)
    , m_index(index)
    , m_name(name)
{
}

void Joystick::setStick(Stick stick, double value)
{
    double &current = m_sticks[int(stick)];
    if (value == current)
        return;
    current = value;
    switch (stick) {
    case Stick::LeftX:
        emit joystickMoved(m_index, m_axisX, value);
        break;
    case Stick::LeftY:
        // A stick pushed fully up arrives as -1.0 and leaves as 1.0; the zero case avoids sending
        // -0.0.
        emit joystickMoved(m_index, m_axisY, value == 0.0 ? 0.0 : -value);
        break;
    case Stick::RightX:
        emit joystickMoved(m_index, m_axisZ, value);
        break;
    }
}

void Joystick::setButton(Button button, bool down)
{
    switch (button) {
    case Button::DPadLeft:
        setStepButton(m_stepX, m_axisX, false, down);
        break;
    case Button::DPadRight:
        setStepButton(m_stepX, m_axisX, true, down);
        break;
    case Button::DPadDown:
        setStepButton(m_stepY, m_axisY, false, down);
        break;
    case Button::DPadUp:
        setStepButton(m_stepY, m_axisY, true, down);
        break;
    case Button::LeftShoulder:
        setStepButton(m_stepZ, m_axisZ, false, down);
        break;
    case Button::RightShoulder:
        setStepButton(m_stepZ, m_axisZ, true, down);
        break;
    }
}

void Joystick::setStepButton(StepAxis &stepAxis, const QString &axis, bool plusSide, bool down)
{
    // With the minus button held (-1), pressing plus gives 0, and releasing minus then gives 1. A
    // repeated press leaves the step as it was and emits nothing.
    const int before = stepAxis.steps();
    (plusSide ? stepAxis.plus : stepAxis.minus) = down;
    if (stepAxis.steps() != before)
        emit joystickIncremented(m_index, axis, stepAxis.steps());
}

void Joystick::release()
{
    for (double &stick : m_sticks)
        stick = 0.0;
    for (const QString &axis : {m_axisX, m_axisY, m_axisZ})
        emit joystickMoved(m_index, axis, 0.0);
    const auto releaseSteps = [this](StepAxis &stepAxis, const QString &axis) {
        // The old step is read before the reset and 0 is reported after it, so a slot that feeds
        // in new input during the signal starts from cleared buttons.
        const bool wasStepping = stepAxis.steps() != 0;
        stepAxis = StepAxis();
        if (wasStepping)
            emit joystickIncremented(m_index, axis, 0);
    };
    releaseSteps(m_stepX, m_axisX);
    releaseSteps(m_stepY, m_axisY);
    releaseSteps(m_stepZ, m_axisZ);
}
