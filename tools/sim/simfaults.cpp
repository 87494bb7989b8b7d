/*
 * Decides the fate of each request and answer from the fault plan, using up pending counts before
 * rolling the seeded generator against the rates, and keeps count of the outcomes.
 */
#include "simfaults.h"

bool SimFaultInjector::take(int &count)
{
    if (count <= 0)
        return false;
    --count;
    return true;
}

bool SimFaultInjector::roll(double rate)
{
    // A zero rate draws no number, so it leaves the random sequence as it was.
    return rate > 0 && m_random.generateDouble() < rate;
}

bool SimFaultInjector::hearRequest()
{
    if (m_plan.offline)
        return false;
    if (take(m_plan.dropRequests) || roll(m_plan.requestDropRate)) {
        ++m_counters.requestsDropped;
        return false;
    }
    ++m_counters.requestsHeard;
    return true;
}

bool SimFaultInjector::refuseAsBusy()
{
    if (!take(m_plan.busyRequests))
        return false;
    ++m_counters.busyRefusals;
    return true;
}

SimFaultInjector::Fate SimFaultInjector::fateOfAnswer()
{
    // The tests stop at the first hit: while offline or silent, no pending count is used up.
    if (m_plan.offline || m_plan.silent || take(m_plan.dropAnswers) || roll(m_plan.answerDropRate)) {
        ++m_counters.answersDropped;
        return Fate::Drop;
    }
    if (take(m_plan.garbageAnswers) || roll(m_plan.garbageRate)) {
        ++m_counters.answersGarbled;
        return Fate::Garbage;
    }
    ++m_counters.answersSent;
    if (take(m_plan.duplicateAnswers) || roll(m_plan.duplicateRate)) {
        ++m_counters.answersDuplicated;
        return Fate::Duplicate;
    }
    return Fate::Deliver;
}

QByteArray SimFaultInjector::garbage(int minimum, int maximum)
{
    // The upper bound of bounded() is exclusive, hence the added 1.
    const int size = int(m_random.bounded(quint32(minimum), quint32(maximum + 1)));
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(m_random.bounded(256u));
    return bytes;
}
