// Exports of the measurement and event queues and of the interpretation of
// events. The two interpretations take no link: they work on the event the
// host passes in.
#include "api/Frame.h"

using TAVIXSystem::getConnection;

extern "C" {

TAVIX_API int32_t TAVIX_CALL tavix_probe_get_queue_count(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->getProbeQueueSize());
}

TAVIX_API int32_t TAVIX_CALL tavix_probe_dequeue_reading(TAVIXLink* handle, TAVIXProbeMeasurement* measurement) {
    TAVIX_FORWARD(handle, link->dequeueMeasurement(measurement));
}

TAVIX_API int32_t TAVIX_CALL tavix_probe_get_latest_reading(TAVIXLink* handle, TAVIXProbeMeasurement* measurement) {
    TAVIX_FORWARD(handle, link->getLatestMeasurement(measurement));
}

TAVIX_API int32_t TAVIX_CALL tavix_probe_flush_queue(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->clearProbeQueue());
}

TAVIX_API int32_t TAVIX_CALL tavix_probe_set_max_queue_length(TAVIXLink* handle, uint32_t length) {
    TAVIXSystem::TAVIXLink* link = getConnection(handle);
    if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    link->setMaxProbeQueueLength(length);
    return TAVIX_OK;
}

TAVIX_API int32_t TAVIX_CALL tavix_event_get_queue_count(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->getEventQueueSize());
}

TAVIX_API int32_t TAVIX_CALL tavix_event_dequeue(TAVIXLink* handle, TAVIXEvent* event) {
    TAVIX_FORWARD(handle, link->dequeueEvent(event));
}

TAVIX_API int32_t TAVIX_CALL tavix_event_get_latest(TAVIXLink* handle, TAVIXEvent* event) {
    TAVIX_FORWARD(handle, link->getLatestEvent(event));
}

TAVIX_API int32_t TAVIX_CALL tavix_event_flush_queue(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->clearEventQueue());
}

TAVIX_API int32_t TAVIX_CALL tavix_event_set_max_queue_length(TAVIXLink* handle, uint32_t length) {
    TAVIXSystem::TAVIXLink* link = getConnection(handle);
    if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    link->setMaxEventQueueLength(length);
    return TAVIX_OK;
}

TAVIX_API int32_t TAVIX_CALL tavix_event_settings_update(TAVIXEvent event, TAVIXSettings* settings,
                                                         TAVIXPositionSettings* positions) {
    return TAVIXSystem::TAVIXLink::settingsEventUpdate(event, settings, positions);
}

TAVIX_API int32_t TAVIX_CALL tavix_event_get_probe_details(TAVIXEvent event, uint8_t* probe, char* serial,
                                                           int serialLength, int32_t* value1, int32_t* value2,
                                                           int32_t* value3) {
    return TAVIXSystem::TAVIXLink::getEventProbeDetails(event, probe, serial, serialLength, value1, value2, value3);
}

} // extern "C"
