// Every OCPP 2.0.1 message of the provisioning, report, monitoring, event, log and customer
// information actions, for the tests that take them all
#ifndef OCPP_TESTS_OCPP20_MESSAGES_H
#define OCPP_TESTS_OCPP20_MESSAGES_H

#include "messages/ocpp20/boot_notification.h"
#include "messages/ocpp20/clear_variable_monitoring.h"
#include "messages/ocpp20/customer_information.h"
#include "messages/ocpp20/data_transfer.h"
#include "messages/ocpp20/get_base_report.h"
#include "messages/ocpp20/get_log.h"
#include "messages/ocpp20/get_monitoring_report.h"
#include "messages/ocpp20/get_report.h"
#include "messages/ocpp20/get_variables.h"
#include "messages/ocpp20/heartbeat.h"
#include "messages/ocpp20/log_status_notification.h"
#include "messages/ocpp20/notify_customer_information.h"
#include "messages/ocpp20/notify_event.h"
#include "messages/ocpp20/notify_monitoring_report.h"
#include "messages/ocpp20/notify_report.h"
#include "messages/ocpp20/reset.h"
#include "messages/ocpp20/set_monitoring_base.h"
#include "messages/ocpp20/set_monitoring_level.h"
#include "messages/ocpp20/set_network_profile.h"
#include "messages/ocpp20/set_variable_monitoring.h"
#include "messages/ocpp20/set_variables.h"

/** ACTION(Name) for every action of these messages */
#define OCPP20_FIRST_MESSAGES(ACTION) \
    ACTION(BootNotification)          \
    ACTION(ClearVariableMonitoring)   \
    ACTION(CustomerInformation)       \
    ACTION(DataTransfer)              \
    ACTION(GetBaseReport)             \
    ACTION(GetLog)                    \
    ACTION(GetMonitoringReport)       \
    ACTION(GetReport)                 \
    ACTION(GetVariables)              \
    ACTION(Heartbeat)                 \
    ACTION(LogStatusNotification)     \
    ACTION(NotifyCustomerInformation) \
    ACTION(NotifyEvent)               \
    ACTION(NotifyMonitoringReport)    \
    ACTION(NotifyReport)              \
    ACTION(Reset)                     \
    ACTION(SetMonitoringBase)         \
    ACTION(SetMonitoringLevel)        \
    ACTION(SetNetworkProfile)         \
    ACTION(SetVariableMonitoring)     \
    ACTION(SetVariables)

#endif  // OCPP_TESTS_OCPP20_MESSAGES_H
