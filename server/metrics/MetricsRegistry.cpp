#include "MetricsRegistry.h"

namespace metrics {

MetricsRegistration::MetricsRegistration(MetricsRegistration&& other) noexcept
    : m_registry(other.m_registry), m_id(other.m_id)
{
    other.m_registry = nullptr;
}

MetricsRegistration& MetricsRegistration::operator=(MetricsRegistration&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_registry = other.m_registry;
        m_id = other.m_id;
        other.m_registry = nullptr;
    }
    return *this;
}

void MetricsRegistration::Reset()
{
    if (m_registry != nullptr) {
        m_registry->Remove(m_id);
        m_registry = nullptr;
    }
}

MetricsRegistration MetricsRegistry::AddCollector(Collector collector)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = m_nextId++;
    m_collectors.emplace(id, std::move(collector));
    return MetricsRegistration(this, id);
}

MetricsRegistration MetricsRegistry::AddHealthCheck(HealthCheck check)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = m_nextId++;
    m_checks.emplace(id, std::move(check));
    return MetricsRegistration(this, id);
}

void MetricsRegistry::Remove(uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_collectors.erase(id);
    m_checks.erase(id);
}

std::string MetricsRegistry::Exposition() const
{
    PrometheusText text;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_collectors) {
        entry.second(text);
    }
    return text.Take();
}

bool MetricsRegistry::Healthy(std::string& why) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_checks) {
        if (!entry.second(why)) {
            return false;
        }
    }
    return true;
}

}  // namespace metrics
