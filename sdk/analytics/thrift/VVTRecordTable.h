#pragma once

// The analytics schema: every record and its fields, in field-id order. VVTRecords.h and
// VVTRecords.cpp turn these tables into the record classes; a change to the format is a
// change here and nowhere else.
//
// VVT_RECORDS(R) lists R(Class, struct name, field table). A field table FIELDS(F) lists
// F(id, name, Name, type, requiredness, initial), where Name is the name with its first
// letter in upper case (for setName and unsetName), requiredness is what validate()
// enforces, and initial is the value a new record starts with (none: unset).

#define VVT_RECORDS(R)                                           \
  R(VVTIdSnapshot, "IdSnapshot", VVT_FIELDS_IdSnapshot)          \
  R(VVTIdJournal, "IdJournal", VVT_FIELDS_IdJournal)             \
  R(VVTIdTracking, "IdTracking", VVT_FIELDS_IdTracking)          \
  R(VVTImprintValue, "ImprintValue", VVT_FIELDS_ImprintValue)    \
  R(VVTImprint, "Imprint", VVT_FIELDS_Imprint)                   \
  R(VVTResponse, "Response", VVT_FIELDS_Response)                \
  R(VVTAppInfo, "AppInfo", VVT_FIELDS_AppInfo)                   \
  R(VVTDeviceInfo, "DeviceInfo", VVT_FIELDS_DeviceInfo)          \
  R(VVTResolution, "Resolution", VVT_FIELDS_Resolution)          \
  R(VVTMiscInfo, "MiscInfo", VVT_FIELDS_MiscInfo)                \
  R(VVTClientStats, "ClientStats", VVT_FIELDS_ClientStats)       \
  R(VVTPage, "Page", VVT_FIELDS_Page)                            \
  R(VVTError, "Error", VVT_FIELDS_Error)                         \
  R(VVTPropertyValue, "PropertyValue", VVT_FIELDS_PropertyValue) \
  R(VVTEvent, "Event", VVT_FIELDS_Event)                         \
  R(VVTLocation, "Location", VVT_FIELDS_Location)                \
  R(VVTTraffic, "Traffic", VVT_FIELDS_Traffic)                   \
  R(VVTSession, "Session", VVT_FIELDS_Session)                   \
  R(VVTInstantMsg, "InstantMsg", VVT_FIELDS_InstantMsg)          \
  R(VVTActivateMsg, "ActivateMsg", VVT_FIELDS_ActivateMsg)       \
  R(VVTUALogEntry, "UALogEntry", VVT_FIELDS_UALogEntry)          \
  R(VVTActiveUser, "ActiveUser", VVT_FIELDS_ActiveUser)          \
  R(VVTLatent, "Latent", VVT_FIELDS_Latent)                      \
  R(VVTControlPolicy, "ControlPolicy", VVT_FIELDS_ControlPolicy) \
  R(VVEnvelope, "Envelope", VVT_FIELDS_Envelope)

// Identity tracking, imprint and the log service's reply.

// The last reported value of one device identifier.
#define VVT_FIELDS_IdSnapshot(F)                   \
  F(1, identity, Identity, String, required, none) \
  F(2, ts, Ts, I64, required, none)                \
  F(3, version, Version, I32, required, none)

// One recorded change of an identifier.
#define VVT_FIELDS_IdJournal(F)                \
  F(1, domain, Domain, String, required, none) \
  F(2, old_id, Old_id, String, optional, none) \
  F(3, new_id, New_id, String, required, none) \
  F(4, ts, Ts, I64, required, none)

// The identity block: snapshots by domain name, and the changes since the last upload.
#define VVT_FIELDS_IdTracking(F)                                 \
  F(1, snapshots, Snapshots, Map<VVTIdSnapshot>, required, none) \
  F(2, journals, Journals, List<VVTIdJournal>, optional, none)   \
  F(3, checksum, Checksum, String, optional, none)

// One imprint property; an unset value asks for the key to be deleted.
#define VVT_FIELDS_ImprintValue(F)           \
  F(1, value, Value, String, optional, none) \
  F(2, ts, Ts, I64, required, none)          \
  F(3, guid, Guid, String, required, none)

// The properties the log service hands out, by name.
#define VVT_FIELDS_Imprint(F)                                    \
  F(1, property, Property, Map<VVTImprintValue>, required, none) \
  F(2, version, Version, I32, required, none)                    \
  F(3, checksum, Checksum, String, required, none)

// The log service's reply to an upload.
#define VVT_FIELDS_Response(F)                    \
  F(1, resp_code, Resp_code, I32, required, none) \
  F(2, msg, Msg, String, optional, none)          \
  F(3, imprint, Imprint, Struct<VVTImprint>, optional, none)

// Application, device and surroundings.

#define VVT_FIELDS_AppInfo(F)                                    \
  F(1, key, Key, String, required, none)                         \
  F(2, version, Version, String, optional, none)                 \
  F(3, version_index, Version_index, I32, optional, none)        \
  F(4, package_name, Package_name, String, optional, none)       \
  F(5, sdk_type, Sdk_type, Enum, required, none)                 \
  F(6, sdk_version, Sdk_version, String, required, none)         \
  F(7, channel, Channel, String, required, none)                 \
  F(8, wrapper_type, Wrapper_type, String, optional, none)       \
  F(9, wrapper_version, Wrapper_version, String, optional, none) \
  F(10, vertical_type, Vertical_type, I32, optional, none)

#define VVT_FIELDS_DeviceInfo(F)                                          \
  F(1, device_id, Device_id, String, optional, none)                      \
  F(2, idmd5, Idmd5, String, optional, none)                              \
  F(3, mac_address, Mac_address, String, optional, none)                  \
  F(4, open_udid, Open_udid, String, optional, none)                      \
  F(5, model, Model, String, optional, none)                              \
  F(6, cpu, Cpu, String, optional, none)                                  \
  F(7, os, Os, String, optional, none)                                    \
  F(8, os_version, Os_version, String, optional, none)                    \
  F(9, resolution, Resolution, Struct<VVTResolution>, optional, none)     \
  F(10, is_jailbroken, Is_jailbroken, Bool, optional, none)               \
  F(11, is_pirated, Is_pirated, Bool, optional, none)                     \
  F(12, device_board, Device_board, String, optional, none)               \
  F(13, device_brand, Device_brand, String, optional, none)               \
  F(14, device_manutime, Device_manutime, I64, optional, none)            \
  F(15, device_manufacturer, Device_manufacturer, String, optional, none) \
  F(16, device_manuid, Device_manuid, String, optional, none)             \
  F(17, device_name, Device_name, String, optional, none)

// The screen size.
#define VVT_FIELDS_Resolution(F)            \
  F(1, height, Height, I32, required, none) \
  F(2, width, Width, I32, required, none)

#define VVT_FIELDS_MiscInfo(F)                             \
  F(1, time_zone, Time_zone, I32, optional, none)          \
  F(2, language, Language, String, optional, none)         \
  F(3, country, Country, String, optional, none)           \
  F(4, latitude, Latitude, Double, optional, none)         \
  F(5, longitude, Longitude, Double, optional, none)       \
  F(6, carrier, Carrier, String, optional, none)           \
  F(7, latency, Latency, I32, optional, none)              \
  F(8, display_name, Display_name, String, optional, none) \
  F(9, access_type, Access_type, Enum, optional, none)     \
  F(10, access_subtype, Access_subtype, String, optional, none)

// The SDK's own request statistics; the two counters start set, at 0.
#define VVT_FIELDS_ClientStats(F)                                       \
  F(1, successful_requests, Successful_requests, I32, required, set(0)) \
  F(2, failed_requests, Failed_requests, I32, required, set(0))         \
  F(3, last_request_spent_ms, Last_request_spent_ms, I32, optional, none)

// Sessions, events and errors.

#define VVT_FIELDS_Page(F)                           \
  F(1, page_name, Page_name, String, required, none) \
  F(2, duration, Duration, I64, required, none)

#define VVT_FIELDS_Error(F)                      \
  F(1, ts, Ts, I64, required, none)              \
  F(2, context, Context, String, required, none) \
  F(3, source, Source, Enum, optional, none)

// One attribute value of an event: a text, a 64-bit integer, both or neither.
#define VVT_FIELDS_PropertyValue(F)                        \
  F(1, string_value, String_value, String, optional, none) \
  F(2, long_value, Long_value, I64, optional, none)

#define VVT_FIELDS_Event(F)                                           \
  F(1, name, Name, String, required, none)                            \
  F(2, properties, Properties, Map<VVTPropertyValue>, required, none) \
  F(3, duration, Duration, I64, optional, none)                       \
  F(4, acc, Acc, I32, optional, none)                                 \
  F(5, ts, Ts, I64, required, none)

#define VVT_FIELDS_Location(F)           \
  F(1, lat, Lat, Double, required, none) \
  F(2, lng, Lng, Double, required, none) \
  F(3, ts, Ts, I64, required, none)

#define VVT_FIELDS_Traffic(F)                               \
  F(1, upload_traffic, Upload_traffic, I32, required, none) \
  F(2, download_traffic, Download_traffic, I32, required, none)

#define VVT_FIELDS_Session(F)                                   \
  F(1, id, Id, String, required, none)                          \
  F(2, start_time, Start_time, I64, required, none)             \
  F(3, end_time, End_time, I64, required, none)                 \
  F(4, duration, Duration, I64, required, none)                 \
  F(5, pages, Pages, List<VVTPage>, optional, none)             \
  F(6, locations, Locations, List<VVTLocation>, optional, none) \
  F(7, traffic, Traffic, Struct<VVTTraffic>, optional, none)

// Events and errors that carry one session id.
#define VVT_FIELDS_InstantMsg(F)                       \
  F(1, id, Id, String, required, none)                 \
  F(2, errors, Errors, List<VVTError>, optional, none) \
  F(3, events, Events, List<VVTEvent>, optional, none) \
  F(4, game_events, Game_events, List<VVTEvent>, optional, none)

#define VVT_FIELDS_ActivateMsg(F) F(1, ts, Ts, I64, required, none)

// The log entry, the root of what is uploaded.

#define VVT_FIELDS_UALogEntry(F)                                                  \
  F(1, client_stats, Client_stats, Struct<VVTClientStats>, required, none)        \
  F(2, app_info, App_info, Struct<VVTAppInfo>, required, none)                    \
  F(3, device_info, Device_info, Struct<VVTDeviceInfo>, required, none)           \
  F(4, misc_info, Misc_info, Struct<VVTMiscInfo>, required, none)                 \
  F(5, activate_msg, Activate_msg, Struct<VVTActivateMsg>, optional, none)        \
  F(6, instant_msgs, Instant_msgs, List<VVTInstantMsg>, optional, none)           \
  F(7, sessions, Sessions, List<VVTSession>, optional, none)                      \
  F(8, imprint, Imprint, Struct<VVTImprint>, optional, none)                      \
  F(9, id_tracking, Id_tracking, Struct<VVTIdTracking>, optional, none)           \
  F(10, active_user, Active_user, Struct<VVTActiveUser>, optional, none)          \
  F(11, control_policy, Control_policy, Struct<VVTControlPolicy>, optional, none) \
  F(12, group_info, Group_info, I32Map, optional, none)

// The signed-in user.
#define VVT_FIELDS_ActiveUser(F)                   \
  F(1, provider, Provider, String, required, none) \
  F(2, puid, Puid, String, required, none)

// The send latency block.
#define VVT_FIELDS_Latent(F)                  \
  F(1, latency, Latency, I32, required, none) \
  F(2, interval, Interval, I64, required, none)

#define VVT_FIELDS_ControlPolicy(F) F(1, latent, Latent, Struct<VVTLatent>, optional, none)

// The upload envelope around a compressed (and possibly enciphered) log entry.
#define VVT_FIELDS_Envelope(F)                       \
  F(1, version, Version, String, required, none)     \
  F(2, address, Address, String, required, none)     \
  F(3, signature, Signature, String, required, none) \
  F(4, serial_num, Serial_num, I32, required, none)  \
  F(5, ts_secs, Ts_secs, I32, required, none)        \
  F(6, length, Length, I32, required, none)          \
  F(7, entity, Entity, Binary, required, none)       \
  F(8, guid, Guid, String, required, none)           \
  F(9, checksum, Checksum, String, required, none)   \
  F(10, codex, Codex, I32, optional, none)
