#pragma once
// The update found by the last update check and taken by its installation. The updater
// defines the record; the application state only holds it.

namespace quelto::app::updater {

struct PendingUpdate;

}  // namespace quelto::app::updater
