#pragma once

#include <QByteArray>
#include <QRandomGenerator>

// What the virtual camera does wrong on purpose. Counts ("next n") are used up
// one by one; rates are probabilities from 0 to 1, drawn from a seeded
// generator so that a run can be repeated.
struct SimFaults
{
    // Requests the camera never hears.
    int dropRequests = 0;
    double requestDropRate = 0;
    // Answers lost on the way back (the request was executed).
    int dropAnswers = 0;
    double answerDropRate = 0;
    // Answers sent twice.
    int duplicateAnswers = 0;
    double duplicateRate = 0;
    // Answers replaced by random bytes.
    int garbageAnswers = 0;
    double garbageRate = 0;
    // Every answer leaves this much later.
    int delayMs = 0;
    // Requests refused with the protocol's busy answer (VISCA buffer full,
    // Panasonic ER2).
    int busyRequests = 0;
    // Executes requests but never answers.
    bool silent = false;
    // Switched off: hears nothing, answers nothing, sends nothing.
    bool offline = false;
};

// Applies a SimFaults plan to the traffic of one front end and counts what it did.
class SimFaultInjector
{
public:
    enum class Fate { Deliver, Drop, Duplicate, Garbage };

    explicit SimFaultInjector(quint32 seed = 1) : m_random(seed) {}

    SimFaults &plan() { return m_plan; }
    const SimFaults &plan() const { return m_plan; }
    void setPlan(const SimFaults &plan) { m_plan = plan; }
    void reseed(quint32 seed) { m_random.seed(seed); }

    // False when the request is to be ignored (offline, or dropped).
    bool hearRequest();
    // True when the request is to be refused as busy.
    bool refuseAsBusy();
    // What happens to one answer; Drop also when silent or offline.
    Fate fateOfAnswer();
    QByteArray garbage(int minimum = 1, int maximum = 16);

    struct Counters
    {
        int requestsHeard = 0;
        int requestsDropped = 0;
        int answersSent = 0;
        int answersDropped = 0;
        int answersDuplicated = 0;
        int answersGarbled = 0;
        int busyRefusals = 0;
    };
    const Counters &counters() const { return m_counters; }
    void resetCounters() { m_counters = Counters(); }

private:
    bool roll(double rate);
    static bool take(int &count);

    SimFaults m_plan;
    Counters m_counters;
    QRandomGenerator m_random;
};
