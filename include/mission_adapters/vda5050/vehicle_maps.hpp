#pragma once
// Downloads for a Vehicle's downloadMap actions (2.1): a MapDownloader on the
// vehicle's map store, attached through Vehicle::setMapDownloader, its steps handed
// back through Vehicle::mapDownloadStep. In mission_adapters::vda5050_maps (libcurl),
// so the plain vehicle target needs no HTTP client: a program that wants downloads
// makes one of these next to its Vehicle.

#include <memory>
#include <stdexcept>
#include <utility>

#include "mission_adapters/vda5050/map_download.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace mission_adapters::vda5050 {

class VehicleMapDownloads {
 public:
  // Throws std::invalid_argument when the vehicle has no map directory
  // (VehicleConfig::mapDir). Not thread-safe (construction).
  explicit VehicleMapDownloads(Vehicle& vehicle, MapDownloadOptions options = {}) : vehicle_(vehicle) {
    MapStore* store = vehicle.mapStore();
    if (store == nullptr) throw std::invalid_argument("the vehicle has no map directory");
    downloader_ = std::make_shared<MapDownloader>(
        *store, [&v = vehicle_](const Action& a, const MapDecision& step) { v.mapDownloadStep(a, step); },
        std::move(options));
    std::shared_ptr<MapDownloader> d = downloader_;
    vehicle_.setMapDownloader([d](const Action& a, const MapActionParameters& p) { d->start(a, p); });
  }
  VehicleMapDownloads(const VehicleMapDownloads&) = delete;
  VehicleMapDownloads& operator=(const VehicleMapDownloads&) = delete;

  // Detaches, cancels the transfer under way and fails the queued ones (reported to
  // the vehicle, which must still exist). Blocks until the worker has stopped, unless
  // the vehicle's command worker still holds the downloader: it then stops there.
  ~VehicleMapDownloads() {
    vehicle_.setMapDownloader(nullptr);
    downloader_.reset();
  }

 private:
  Vehicle& vehicle_;
  std::shared_ptr<MapDownloader> downloader_;
};

}  // namespace mission_adapters::vda5050
