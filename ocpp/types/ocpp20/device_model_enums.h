#ifndef OCPP_TYPES_OCPP20_DEVICE_MODEL_ENUMS_H
#define OCPP_TYPES_OCPP20_DEVICE_MODEL_ENUMS_H

#include "ocpp20/enum_rows.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Device model: enumerations numbered by row position, and their text tables

#define OCPP20_ATTRIBUTE_ROWS(ROW) \
    ROW(Actual, "Actual")          \
    ROW(Target, "Target")          \
    ROW(MinSet, "MinSet")          \
    ROW(MaxSet, "MaxSet")
OCPP20_ENUM_TYPE(Attribute, OCPP20_ATTRIBUTE_ROWS)

#define OCPP20_DATA_ROWS(ROW)         \
    ROW(string, "string")             \
    ROW(decimal, "decimal")           \
    ROW(integer, "integer")           \
    ROW(dateTime, "dateTime")         \
    ROW(boolean, "boolean")           \
    ROW(OptionList, "OptionList")     \
    ROW(SequenceList, "SequenceList") \
    ROW(MemberList, "MemberList")
OCPP20_ENUM_TYPE(Data, OCPP20_DATA_ROWS)

#define OCPP20_MUTABILITY_ROWS(ROW) \
    ROW(ReadOnly, "ReadOnly")       \
    ROW(WriteOnly, "WriteOnly")     \
    ROW(ReadWrite, "ReadWrite")
OCPP20_ENUM_TYPE(Mutability, OCPP20_MUTABILITY_ROWS)

#define OCPP20_GET_VARIABLE_STATUS_ROWS(ROW)  \
    ROW(Accepted, "Accepted")                 \
    ROW(Rejected, "Rejected")                 \
    ROW(UnknownComponent, "UnknownComponent") \
    ROW(UnknownVariable, "UnknownVariable")   \
    ROW(NotSupportedAttributeType, "NotSupportedAttributeType")
OCPP20_ENUM_TYPE(GetVariableStatus, OCPP20_GET_VARIABLE_STATUS_ROWS)

#define OCPP20_SET_VARIABLE_STATUS_ROWS(ROW)                    \
    ROW(Accepted, "Accepted")                                   \
    ROW(Rejected, "Rejected")                                   \
    ROW(UnknownComponent, "UnknownComponent")                   \
    ROW(UnknownVariable, "UnknownVariable")                     \
    ROW(NotSupportedAttributeType, "NotSupportedAttributeType") \
    ROW(RebootRequired, "RebootRequired")
OCPP20_ENUM_TYPE(SetVariableStatus, OCPP20_SET_VARIABLE_STATUS_ROWS)

#define OCPP20_COMPONENT_CRITERION_ROWS(ROW) \
    ROW(Active, "Active")                    \
    ROW(Available, "Available")              \
    ROW(Enabled, "Enabled")                  \
    ROW(Problem, "Problem")
OCPP20_ENUM_TYPE(ComponentCriterion, OCPP20_COMPONENT_CRITERION_ROWS)

#define OCPP20_REPORT_BASE_ROWS(ROW)                      \
    ROW(ConfigurationInventory, "ConfigurationInventory") \
    ROW(FullInventory, "FullInventory")                   \
    ROW(SummaryInventory, "SummaryInventory")
OCPP20_ENUM_TYPE(ReportBase, OCPP20_REPORT_BASE_ROWS)

#define OCPP20_GENERIC_DEVICE_MODEL_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                        \
    ROW(Rejected, "Rejected")                        \
    ROW(NotSupported, "NotSupported")                \
    ROW(EmptyResultSet, "EmptyResultSet")
OCPP20_ENUM_TYPE(GenericDeviceModelStatus, OCPP20_GENERIC_DEVICE_MODEL_STATUS_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_DEVICE_MODEL_ENUMS_H
