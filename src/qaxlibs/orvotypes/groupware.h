// Records of calendars, address books, bookable resources and shared folders
// as the mail-storage facade passes them between callers and storages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvo::orvotypes {

using TimePoint = std::chrono::system_clock::time_point;

struct Calendar {
  int64_t Id = 0;
  std::string Name;
  int64_t ShowFromNWeeks = 0;
  int64_t ShowToNWeeks = 0;
  bool AllowFreebusy = false;
  TimePoint UpdatedAt{};
  std::string Color;
};

struct CalendarAccess {
  int64_t CalId = 0;
  std::string Domain;
  std::string AccessTo;  // an address or a group name
  bool IsOwner = false;
  std::string Permissions;
  bool IsGroup = false;
};

struct SharedCalendar : Calendar {
  std::string Owner;
  std::string Permissions;
};

struct CalendarAttendee {
  std::string Attendee;
  std::string Partstat;
};

struct CalendarObject {
  int64_t Id = 0;
  std::string Uid;
  TimePoint UpdatedAt{};
  TimePoint Start{};
  TimePoint End{};
  bool Transparent = false;
  std::string Organizer;
  int64_t CalId = 0;
  bool Scheduled = false;
  // A busy span that stands for the rest of a series whose expansion
  // stopped at an instance limit (free-busy answers only).
  bool Cut = false;
};

// What the free-busy expansion of one request may still spend, in
// instances, over all the attendees it answers and all their objects. A
// request puts one in its context under kBusyBudgetKey, as a
// std::shared_ptr<BusyBudget>; an answer without it has one of its own.
struct BusyBudget {
  int64_t left = 100000;
};
inline const char kBusyBudgetKey[] = "busy_budget";

struct CalendarObjectWithData : CalendarObject {
  std::string Data;  // the serialised object, bytes as stored
  std::vector<CalendarAttendee> Attendees;
};

struct Book {
  int64_t Id = 0;
  std::string Name;
  TimePoint UpdatedAt{};
};

struct BookAccess {
  int64_t BookId = 0;
  std::string Domain;
  std::string AccessTo;
  bool IsOwner = false;
  std::string Permissions;
  bool IsGroup = false;
};

struct SharedBook : Book {
  std::string Owner;
  std::string Permissions;
};

struct BookObject {
  int64_t Id = 0;
  std::string Uid;
  TimePoint UpdatedAt{};
  int64_t BookId = 0;
};

struct BookObjectWithData : BookObject {
  std::string Data;  // bytes as stored
};

struct Resource {
  int64_t Id = 0;
  std::string Name;
  std::string Description;
  std::string ManagersGroup;  // the group whose members may book it
};

struct Booking {
  int64_t Id = 0;  // 0 until stored; the storage writes the new id back
  std::string Name;
  TimePoint Start{};
  TimePoint Finish{};
  std::string Creator;
  std::vector<std::string> EmailParticipants;
  std::vector<std::string> GroupParticipants;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string UID;
  std::string Description;
  // Filled by the storage from the booking's resource links.
  std::vector<std::string> ResourcesNames;
  std::vector<int64_t> ResourcesIds;
};

struct SharedFolderMeta {
  std::string Domain;
  std::string Creator;
  std::string Name;  // stored name, modified UTF-7
  std::vector<std::string> Groups;
  std::vector<std::string> Emails;
  std::string CName;  // Name decoded to plain text
};

}  // namespace orvo::orvotypes
