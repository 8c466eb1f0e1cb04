#pragma once

// The identifiers as the stand-in writes them in its record.
constexpr char kManagerClassText[] = "{72D4E0B9-6A3C-4F85-9D21-5C7B3E8F1A64}";
constexpr char kManagerInterfaceText[] = "{72D4E0B8-6A3C-4F85-9D21-5C7B3E8F1A64}";
constexpr char kEventLogClassText[] = "{5E3B7D42-8C1F-4A6E-B2D7-3F9E1C6A0B58}";
constexpr char kEventLogInterfaceText[] = "{5E3B7D41-8C1F-4A6E-B2D7-3F9E1C6A0B58}";
constexpr char kClassFactoryText[] = "{00000001-0000-0000-C000-000000000046}";
