#ifndef OCPP_TYPES_OCPP20_DEVICE_MODEL_TYPES_H
#define OCPP_TYPES_OCPP20_DEVICE_MODEL_TYPES_H

#include <vector>

#include "ocpp20/common_types.h"
#include "ocpp20/device_model_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Device model: addresses of variables, reports and get/set items, members in JSON order

struct ComponentType {
    Optional<CustomDataType> customData;
    Optional<EVSEType> evse;
    CiStringType<50> name;
    Optional<CiStringType<50>> instance;
};

struct VariableType {
    Optional<CustomDataType> customData;
    CiStringType<50> name;
    Optional<CiStringType<50>> instance;
};

struct ComponentVariableType {
    Optional<CustomDataType> customData;
    ComponentType component;
    Optional<VariableType> variable;
};

struct VariableAttributeType {
    Optional<CustomDataType> customData;
    Optional<AttributeEnumType> type;
    Optional<CiStringType<2500>> value;
    Optional<MutabilityEnumType> mutability;
    Optional<bool> persistent;
    Optional<bool> constant;
};

struct VariableCharacteristicsType {
    Optional<CustomDataType> customData;
    Optional<CiStringType<16>> unit;
    DataEnumType dataType{};
    Optional<float> minLimit;
    Optional<float> maxLimit;
    /** One text, not split */
    Optional<CiStringType<1000>> valuesList;
    bool supportsMonitoring = false;
};

struct ReportDataType {
    Optional<CustomDataType> customData;
    ComponentType component;
    VariableType variable;
    std::vector<VariableAttributeType> variableAttribute;
    Optional<VariableCharacteristicsType> variableCharacteristics;
};

struct GetVariableDataType {
    Optional<CustomDataType> customData;
    Optional<AttributeEnumType> attributeType;
    ComponentType component;
    VariableType variable;
};

/** @brief The status info comes before the status here, after it in SetVariableResultType */
struct GetVariableResultType {
    Optional<CustomDataType> customData;
    Optional<StatusInfoType> attributeStatusInfo;
    GetVariableStatusEnumType attributeStatus{};
    Optional<AttributeEnumType> attributeType;
    Optional<CiStringType<2500>> attributeValue;
    ComponentType component;
    VariableType variable;
};

struct SetVariableDataType {
    Optional<CustomDataType> customData;
    Optional<AttributeEnumType> attributeType;
    CiStringType<1000> attributeValue;
    ComponentType component;
    VariableType variable;
};

struct SetVariableResultType {
    Optional<CustomDataType> customData;
    Optional<AttributeEnumType> attributeType;
    SetVariableStatusEnumType attributeStatus{};
    Optional<StatusInfoType> attributeStatusInfo;
    ComponentType component;
    VariableType variable;
};

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_DEVICE_MODEL_TYPES_H
