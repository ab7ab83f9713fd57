#ifndef OCPP_MESSAGES_OCPP20_DEVICE_MODEL_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_DEVICE_MODEL_CONVERTERS_H

#include "messages/ocpp20/common_converters.h"
#include "ocpp20/device_model_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

struct ComponentTypeRows {
    static auto rows() {
        using R = ComponentType;
        return rows::record(customDataRow<R>(), rows::object("evse", &R::evse, EVSETypeRows::rows()),
                            rows::field("name", &R::name), rows::field("instance", &R::instance));
    }
};

struct VariableTypeRows {
    static auto rows() {
        using R = VariableType;
        return rows::record(customDataRow<R>(), rows::field("name", &R::name),
                            rows::field("instance", &R::instance));
    }
};

struct ComponentVariableTypeRows {
    static auto rows() {
        using R = ComponentVariableType;
        return rows::record(customDataRow<R>(),
                            rows::object("component", &R::component, ComponentTypeRows::rows()),
                            rows::object("variable", &R::variable, VariableTypeRows::rows()));
    }
};

struct VariableAttributeTypeRows {
    static auto rows() {
        using R = VariableAttributeType;
        return rows::record(customDataRow<R>(), rows::enumeration("type", &R::type, AttributeEnumTypeHelper),
                            rows::field("value", &R::value),
                            rows::enumeration("mutability", &R::mutability, MutabilityEnumTypeHelper),
                            rows::field("persistent", &R::persistent), rows::field("constant", &R::constant));
    }
};

struct VariableCharacteristicsTypeRows {
    static auto rows() {
        using R = VariableCharacteristicsType;
        return rows::record(customDataRow<R>(), rows::field("unit", &R::unit),
                            rows::enumeration("dataType", &R::dataType, DataEnumTypeHelper),
                            rows::field("minLimit", &R::minLimit), rows::field("maxLimit", &R::maxLimit),
                            rows::field("valuesList", &R::valuesList),
                            rows::field("supportsMonitoring", &R::supportsMonitoring));
    }
};

struct ReportDataTypeRows {
    static auto rows() {
        using R = ReportDataType;
        return rows::record(
            customDataRow<R>(), rows::object("component", &R::component, ComponentTypeRows::rows()),
            rows::object("variable", &R::variable, VariableTypeRows::rows()),
            rows::list("variableAttribute", &R::variableAttribute, VariableAttributeTypeRows::rows()),
            rows::object("variableCharacteristics", &R::variableCharacteristics,
                         VariableCharacteristicsTypeRows::rows()));
    }
};

struct GetVariableDataTypeRows {
    static auto rows() {
        using R = GetVariableDataType;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("attributeType", &R::attributeType, AttributeEnumTypeHelper),
                            rows::object("component", &R::component, ComponentTypeRows::rows()),
                            rows::object("variable", &R::variable, VariableTypeRows::rows()));
    }
};

struct GetVariableResultTypeRows {
    static auto rows() {
        using R = GetVariableResultType;
        return rows::record(
            customDataRow<R>(),
            rows::object("attributeStatusInfo", &R::attributeStatusInfo, StatusInfoTypeRows::rows()),
            rows::enumeration("attributeStatus", &R::attributeStatus, GetVariableStatusEnumTypeHelper),
            rows::enumeration("attributeType", &R::attributeType, AttributeEnumTypeHelper),
            rows::field("attributeValue", &R::attributeValue),
            rows::object("component", &R::component, ComponentTypeRows::rows()),
            rows::object("variable", &R::variable, VariableTypeRows::rows()));
    }
};

struct SetVariableDataTypeRows {
    static auto rows() {
        using R = SetVariableDataType;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("attributeType", &R::attributeType, AttributeEnumTypeHelper),
                            rows::field("attributeValue", &R::attributeValue),
                            rows::object("component", &R::component, ComponentTypeRows::rows()),
                            rows::object("variable", &R::variable, VariableTypeRows::rows()));
    }
};

struct SetVariableResultTypeRows {
    static auto rows() {
        using R = SetVariableResultType;
        return rows::record(
            customDataRow<R>(),
            rows::enumeration("attributeType", &R::attributeType, AttributeEnumTypeHelper),
            rows::enumeration("attributeStatus", &R::attributeStatus, SetVariableStatusEnumTypeHelper),
            rows::object("attributeStatusInfo", &R::attributeStatusInfo, StatusInfoTypeRows::rows()),
            rows::object("component", &R::component, ComponentTypeRows::rows()),
            rows::object("variable", &R::variable, VariableTypeRows::rows()));
    }
};

// clang-format off
class ComponentTypeConverter final : public RecordConverter20<ComponentType, ComponentTypeConverter, ComponentTypeRows> {};
class VariableTypeConverter final : public RecordConverter20<VariableType, VariableTypeConverter, VariableTypeRows> {};
class ComponentVariableTypeConverter final : public RecordConverter20<ComponentVariableType, ComponentVariableTypeConverter, ComponentVariableTypeRows> {};
class VariableAttributeTypeConverter final : public RecordConverter20<VariableAttributeType, VariableAttributeTypeConverter, VariableAttributeTypeRows> {};
class VariableCharacteristicsTypeConverter final : public RecordConverter20<VariableCharacteristicsType, VariableCharacteristicsTypeConverter, VariableCharacteristicsTypeRows> {};
class ReportDataTypeConverter final : public RecordConverter20<ReportDataType, ReportDataTypeConverter, ReportDataTypeRows> {};
class GetVariableDataTypeConverter final : public RecordConverter20<GetVariableDataType, GetVariableDataTypeConverter, GetVariableDataTypeRows> {};
class GetVariableResultTypeConverter final : public RecordConverter20<GetVariableResultType, GetVariableResultTypeConverter, GetVariableResultTypeRows> {};
class SetVariableDataTypeConverter final : public RecordConverter20<SetVariableDataType, SetVariableDataTypeConverter, SetVariableDataTypeRows> {};
class SetVariableResultTypeConverter final : public RecordConverter20<SetVariableResultType, SetVariableResultTypeConverter, SetVariableResultTypeRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_DEVICE_MODEL_CONVERTERS_H
