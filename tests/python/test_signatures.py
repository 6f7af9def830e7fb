"""Every constructor, method and static method of the module carries its text signature, and inspect reads it."""

import inspect
import keyword
import types

import pytest

import qelt

# Per class: its constructor (under the class name) and every method and static method, as their text signatures.
SIGNATURES = {
    'QELTAppBuilder': [
        'QELTAppBuilder()', 'with_config($self, config_path)', 'with_logging($self, logging_config)',
        'with_observability($self, observability_config)', 'build($self)', 'with_module($self, module)',
        'with_python_module($self, module)', 'with_async_module($self, module)', 'with_qel_module($self, module)',
        'with_modules($self, modules)', 'with_async_modules($self, modules)', 'with_qel_modules($self, modules)',
    ],
    'QELTAppRuntime': [
        'run($self)', 'get_context($self)',
    ],
    'QELTConfig': [
        'QELTConfig()', 'set($self, key, value)', 'get($self, key)', 'get_f64($self, key)', 'get_usize($self, key)',
        'contains($self, key)', 'keys($self)', 'values($self)', 'len($self)',
    ],
    'QELTConfigManager': [
        'QELTConfigManager()', 'add_file_source($self, path)', 'add_environment_source($self)', 'get($self, key)',
    ],
    'QELTError': [
        'from_str(message)', 'io(message)', 'serde(message)', 'config(message)', 'hook(message)', 'is_io($self)',
        'is_serde($self)', 'is_config($self)', 'is_hook($self)', 'is_prometheus($self)', 'is_service_mesh($self)',
        'is_invalid_state($self)', 'is_invalid_input($self)', 'is_security_violation($self)',
        'is_device_not_found($self)', 'is_device_allocation_failed($self)', 'is_allocation_not_found($self)',
        'is_module_not_found($self)', 'is_module_init_failed($self)', 'is_module_start_failed($self)',
        'is_module_shutdown_failed($self)', 'is_circular_dependency($self)', 'is_missing_dependency($self)',
        'is_other($self)', 'is_external_error($self)', 'is_pool_error($self)', 'is_device_error($self)',
        'is_redis_error($self)', 'is_http_client_error($self)', 'is_toml_error($self)', 'is_yaml_error($self)',
        'is_queue($self)',
    ],
    'QELTServiceContext': [
        'QELTServiceContext()', 'fs($self)', 'logger($self)', 'config($self)', 'metrics_registry($self)',
    ],
    'QELTPythonModule': [
        'QELTPythonModule(name)',
    ],
    'QELTPythonModuleAdapter': [
        'QELTPythonModuleAdapter(name)',
    ],
    'QELTPythonServiceModule': [
        'QELTPythonServiceModule(name)',
    ],
    'QELTPythonAsyncServiceModule': [
        'QELTPythonAsyncServiceModule(name)',
    ],
    'QELTLogger': [
        'QELTLogger(config, fs)',
    ],
    'QELTLogConfig': [
        'QELTLogConfig()', 'set_level($self, level)', 'get_level($self)', 'set_console_enabled($self, enabled)',
        'get_console_enabled($self)', 'set_file_enabled($self, enabled)', 'get_file_enabled($self)',
        'set_file_name($self, file_name)', 'get_file_name($self)', 'set_json_format($self, json_format)',
        'get_json_format($self)', 'set_rotate_when($self, rotate_when)', 'get_rotate_when($self)',
        'set_max_bytes($self, max_bytes)', 'get_max_bytes($self)', 'set_sampling_default($self, sampling_default)',
        'get_sampling_default($self)',
    ],
    'QELTFileSystem': [
        'QELTFileSystem(project_root)', 'new_auto_root_py()', 'atomic_write_text($self, path, text)',
        'atomic_write_bytes($self, path, data)', 'read_text($self, path)', 'write_json($self, path, value)',
        'read_json($self, path)', 'exists($self, path)', 'remove_file($self, path)', 'remove_dir_all($self, path)',
        'copy_file($self, from, to)', 'append_text($self, path, text)', 'safe_mkdir($self, path)',
        'ensure_parent_dir($self, path)', 'get_project_root($self)', 'get_app_dir($self)', 'get_logs_dir($self)',
        'get_cache_dir($self)', 'get_reports_dir($self)', 'get_observability_dir($self)', 'get_temp_dir($self)',
        'ensure_category_path($self, category, path_or_name)',
        'normalize_under_category($self, category, path_or_name)',
    ],
    'QELTHookBus': [
        'QELTHookBus()',
    ],
    'QELTCacheManager': [
        'QELTCacheManager()', 'get($self, key)', 'set($self, key, value, ttl_seconds)', 'delete($self, key)',
        'exists($self, key)', 'clear($self)', 'stats($self)', 'cleanup_expired($self)',
    ],
    'QELTCacheConfig': [
        'QELTCacheConfig()', 'default_config()',
    ],
    'QELTCachePolicy': [
        'QELTCachePolicy()', 'default_policy()',
    ],
    'QELTCacheStats': [
        'QELTCacheStats()', 'default_stats()',
    ],
    'QELTCachedValue': [
        'QELTCachedValue(value, ttl_seconds)', 'default()', 'is_expired($self)', 'touch($self)',
    ],
    'QELTQueueConfig': [
        'QELTQueueConfig()', 'py_new_with_memory_backend()', 'py_new_with_redis_backend(connection_string)',
    ],
    'QELTQueueMessage': [
        'QELTQueueMessage(payload)', 'py_new_with_string(payload)', 'get_id($self)', 'get_payload_string($self)',
    ],
    'QELTQueueStats': [
        'QELTQueueStats(queue_name)',
    ],
    'QELTQueueBackendType': [
        'from_string(s)',
    ],
    'QELTRetryPolicy': [
        'QELTRetryPolicy()', 'py_new_with_values(max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier)',
    ],
    'QELTDeadLetterConfig': [
        'QELTDeadLetterConfig()', 'py_new_enabled(dead_letter_queue_name, ttl_hours)',
    ],
    'QELTGateway': [
        'QELTGateway()',
    ],
    'QELTGatewayConfig': [
        'QELTGatewayConfig()', 'py_new_with_address(listen_address, listen_port)',
    ],
    'QELTRouter': [
        'QELTRouter()', 'add_get_route($self, path)', 'add_post_route($self, path)', 'add_put_route($self, path)',
        'add_delete_route($self, path)', 'add_patch_route($self, path)', 'add_options_route($self, path)',
        'add_custom_route($self, method, path)', 'get_route_count($self)', 'clear_all_routes($self)',
    ],
    'QELTRoute': [
        'QELTRoute(method, path)',
    ],
    'QELTRateLimitConfig': [
        'QELTRateLimitConfig()', 'py_new_with_values(requests_per_second, burst_size, window_seconds)',
        'get_requests_per_second($self)', 'set_requests_per_second($self, value)', 'get_burst_size($self)',
        'set_burst_size($self, value)', 'get_window_seconds($self)', 'set_window_seconds($self, value)',
    ],
    'RateLimitStats': [
        'RateLimitStats(current_tokens, total_requests)', 'get_current_tokens($self)', 'get_total_requests($self)',
    ],
    'QELTCircuitBreakerConfig': [
        'QELTCircuitBreakerConfig()',
        'py_new_with_values(failure_threshold, success_threshold, timeout_seconds, monitoring_period_seconds)',
        'get_failure_threshold($self)', 'set_failure_threshold($self, value)', 'get_success_threshold($self)',
        'set_success_threshold($self, value)', 'get_timeout_seconds($self)', 'set_timeout_seconds($self, value)',
        'get_monitoring_period_seconds($self)', 'set_monitoring_period_seconds($self, value)',
    ],
    'CircuitBreakerMetrics': [
        'CircuitBreakerMetrics(state, failure_count, success_count, consecutive_failures, consecutive_successes)',
        'get_state($self)', 'get_failure_count($self)', 'get_success_count($self)', 'get_consecutive_failures($self)',
        'get_consecutive_successes($self)',
    ],
    'QELTServiceMesh': [
        'QELTServiceMesh(config)', 'get_config($self)', 'register_service($self, service_name, endpoint, weight)',
        'discover_service($self, service_name)', 'update_service_health($self, service_name, endpoint, is_healthy)',
    ],
    'QELTServiceMeshConfig': [
        'default_config()',
        'py_new_with_values(health_check_interval_seconds, enable_service_discovery, enable_health_check, enable_traffic_management)',
    ],
    'QELTHealthChecker': [
        'QELTHealthChecker(check_interval)', 'get_service_health_summary($self, _service_name)',
    ],
    'QELTAuthModule': [
        'QELTAuthModule(config)', 'validate_jwt_token($self, token)',
        'generate_test_token($self, subject, roles, permissions)',
    ],
    'QELTAuthConfig': [
        'default_config()', 'py_new_with_secret(jwt_secret, jwt_expiry_secs)',
    ],
    'QELTJWTManager': [
        'QELTJWTManager(secret, expiry_secs)',
    ],
    'QELTSessionManager': [
        'QELTSessionManager(timeout_secs)', 'create_session($self, _user_id, _ip_address, _user_agent)',
        'get_session($self, _session_id)', 'get_timeout($self)',
    ],
    'QELTPermissionManager': [
        'QELTPermissionManager()', 'create_permission($self, _permission)', 'create_role($self, _role)',
        'assign_role_to_user($self, _user_id, _role_id)', 'has_permission($self, _user_id, _permission_id)',
    ],
    'QELTOAuthManager': [
        'QELTOAuthManager()', 'register_provider($self, provider)', 'get_provider($self, provider_id)',
        'get_auth_url($self, provider_id, state)', 'exchange_code_for_token($self, provider_id, code, redirect_uri)',
        'get_user_info($self, provider_id, access_token)', 'refresh_token($self, provider_id, refresh_token)',
        'revoke_token($self, provider_id, access_token)', 'list_providers($self)',
        'disable_provider($self, provider_id)', 'enable_provider($self, provider_id)',
    ],
    'QELTObservabilityModule': [
        'get_metrics($self)',
    ],
    'QELTObservabilityConfig': [
        'QELTObservabilityConfig()', 'get_tracing_enabled($self)', 'set_tracing_enabled($self, tracing_enabled)',
        'get_metrics_enabled($self)', 'set_metrics_enabled($self, metrics_enabled)',
        'get_tracing_sampling_rate($self)', 'set_tracing_sampling_rate($self, tracing_sampling_rate)',
        'get_tracing_sampling_strategy($self)', 'set_tracing_sampling_strategy($self, tracing_sampling_strategy)',
        'get_metrics_window_size_secs($self)', 'set_metrics_window_size_secs($self, metrics_window_size_secs)',
        'get_metrics_bucket_size_secs($self)', 'set_metrics_bucket_size_secs($self, metrics_bucket_size_secs)',
    ],
    'QELTMetricsRegistry': [
        'QELTMetricsRegistry()', 'get_metric_count($self)', 'get_metric_value($self, name)',
        'get_all_metric_names($self)', 'export_prometheus($self)',
    ],
    'QELTTracer': [
        'QELTTracer(sampling_rate)', 'start_trace($self, name)', 'start_span_from_context($self, name, kind)',
        'end_span($self, span_id, status)', 'span_set_attribute($self, span_id, key, value)',
        'span_add_event($self, span_id, name, attributes)', 'export_traces($self)', 'active_trace_count($self)',
        'active_span_count($self)',
    ],
    'QELTObservabilityData': [
        'QELTObservabilityData(metrics, active_traces, active_spans)', 'get_metrics($self)',
        'get_active_traces($self)', 'get_active_spans($self)',
    ],
    'QELTProtocolManager': [
        'QELTProtocolManager()', 'initialize($self, config)', 'send_message($self, target, data)',
        'send_message_with_flags($self, target, data, _flags)', 'get_connection_info($self, connection_id)',
        'close_connection($self, connection_id)',
    ],
    'QELTModuleEndpoint': [
        'QELTModuleEndpoint(module_name)', 'get_module_name($self)', 'list_methods($self)',
    ],
    'QELTMethodCall': [
        'QELTMethodCall(method_name, params)',
    ],
    'QELTMethodResponse': [
        'QELTMethodResponse()',
    ],
    'QELTDevice': [
        'QELTDevice(name, device_type)', 'default_device(name, device_type)', 'id($self)', 'name($self)',
        'device_type($self)', 'status($self)', 'capabilities($self)', 'health_metrics($self)',
        'set_status($self, status)', 'update_health_metrics($self, metrics)', 'increment_error_count($self)',
        'update_throughput($self, throughput)', 'with_capabilities($self, capabilities)',
        'set_location($self, location)', 'add_metadata($self, key, value)', 'metadata($self)',
        'update_last_seen($self)', 'is_available($self)', 'is_allocated($self)', 'allocate($self, allocation_id)',
        'release($self)', 'group($self)', 'set_group($self, group)', 'tags($self)', 'add_tag($self, tag)',
        'remove_tag($self, tag)', 'has_tag($self, tag)', 'get_allocation_id($self)', 'health_score($self)',
        'is_responsive($self, timeout_secs)', 'dynamic_health_score($self, health_metrics)',
        'is_healthy($self, health_metrics, timeout_secs)',
    ],
    'QELTDeviceType': [
        'new_cpu()', 'new_gpu()', 'new_memory()', 'new_storage()', 'new_network()', 'new_sensor()', 'new_actuator()',
        'new_custom()',
    ],
    'QELTDeviceCapabilities': [
        'QELTDeviceCapabilities()', 'default_capabilities()', 'with_compute_units($self, units)',
        'with_memory_gb($self, memory)', 'with_storage_gb($self, storage)', 'with_bandwidth_gbps($self, bandwidth)',
        'with_custom_capability($self, key, value)', 'get_compute_units($self)', 'get_memory_gb($self)',
        'get_storage_gb($self)', 'get_bandwidth_gbps($self)', 'get_custom_capabilities($self)',
        'meets_requirements($self, requirements)',
    ],
    'QELTDeviceHealthMetrics': [
        'QELTDeviceHealthMetrics()', 'default_metrics()',
    ],
    'QELTDeviceController': [
        'QELTDeviceController()', 'default_controller()', 'discover_devices($self)',
        'discover_system_devices($self, config)', 'find_suitable_device($self, device_type, requirements)',
        'allocate_device($self, device_id, allocation_id)', 'release_device_by_allocation($self, allocation_id)',
        'get_all_devices($self)', 'release_all_devices($self)', 'perform_health_checks($self)',
        'get_device_health($self, device_id)', 'get_all_device_health($self)', 'device_count($self)',
        'get_devices_by_type($self, device_type)', 'start_health_checks($self, interval_secs)',
    ],
    'QELTDeviceConfig': [
        'QELTDeviceConfig()', 'default_config()',
    ],
    'QELTDeviceControlConfig': [
        'QELTDeviceControlConfig()', 'default_config()',
    ],
    'NetworkDeviceInfo': [
        'NetworkDeviceInfo(id, device_type, source)', 'default_info(id, device_type, source)',
    ],
    'QELTDiscoveryResult': [
        'QELTDiscoveryResult()', 'default_result()', 'discovered_devices_impl($self)', 'updated_devices_impl($self)',
        'removed_devices_impl($self)', 'total_devices_impl($self)',
    ],
    'QELTResourceRequest': [
        'QELTResourceRequest(request_id, device_type, required_capabilities, priority=5, timeout_secs=60)',
        'request_id($self)', 'device_type($self)', 'required_capabilities($self)', 'priority($self)',
        'timeout_secs($self)', 'sla_class($self)', 'resource_weights($self)', 'affinity($self)',
        'anti_affinity($self)', 'set_priority($self, priority)', 'set_timeout_secs($self, timeout_secs)',
        'set_sla_class($self, sla_class)', 'set_resource_weights($self, resource_weights)',
        'set_affinity($self, affinity)', 'set_anti_affinity($self, anti_affinity)',
    ],
    'QELTResourceAllocation': [
        'QELTResourceAllocation(allocation_id, device_id, device_name, request)', 'allocation_id($self)',
        'device_id($self)', 'device_name($self)', 'allocated_at($self)', 'expires_at($self)', 'request($self)',
        'is_expired($self)', 'remaining_time($self)',
    ],
    'QELTResourceWeights': [
        'QELTResourceWeights(compute_weight=1.0, memory_weight=1.0, storage_weight=1.0, bandwidth_weight=1.0)',
        'default_weights()', 'compute_weight($self)', 'memory_weight($self)', 'storage_weight($self)',
        'bandwidth_weight($self)', 'set_compute_weight($self, weight)', 'set_memory_weight($self, weight)',
        'set_storage_weight($self, weight)', 'set_bandwidth_weight($self, weight)',
    ],
    'QELTAffinityRules': [
        'QELTAffinityRules()', 'default_rules()', 'required_labels($self)', 'preferred_labels($self)',
        'forbidden_labels($self)',
    ],
    'QELTResourcePoolConfig': [
        'QELTResourcePoolConfig()', 'py_new_with_name(name, device_type)',
    ],
    'QELTResourcePoolStatistics': [
        'QELTResourcePoolStatistics()',
    ],
    'QELTResourcePoolManager': [
        'QELTResourcePoolManager()',
    ],
    'QELTDeviceControlModule': [
        'get_config($self)',
    ],
    'QELTTrafficManager': [
        'QELTTrafficManager(enabled)', 'add_traffic_route($self, _route)', 'get_traffic_routes($self, _service_name)',
    ],
    'QELTValidationResult': [
        'QELTValidationResult(is_valid)', 'success()', 'failure(errors)',
    ],
    'QELTValidatorBuilder': [
        'QELTValidatorBuilder(field_name)', 'set_nullable($self, nullable)', 'set_optional($self, optional)',
        'add_not_empty($self)', 'add_email($self)', 'add_url($self)', 'add_ip($self)', 'add_uuid($self)',
        'add_base64($self)', 'add_min_length($self, min)', 'add_max_length($self, max)', 'add_min_value($self, min)',
        'add_max_value($self, max)', 'add_range($self, min, max)', 'add_alphanumeric($self)', 'add_numeric($self)',
        'add_contains($self, substring)',
    ],
    'QELTValidationRunner': [
        'QELTValidationRunner(field_name)', 'validate($self, value)', 'validate_optional($self, value)',
    ],
    'QELTSchemaValidator': [
        'QELTSchemaValidator(schema)', 'validate_json($self, data)',
    ],
    'QELTValidationModule': [
        'validate_email(value)', 'validate_username(value)', 'validate_password(value)', 'validate_url(value)',
        'validate_ip(value)', 'validate_not_empty(field_name, value)', 'validate_length(field_name, value, min, max)',
    ],
    'QELTError_Io': [
        'QELTError_Io(_0)',
    ],
    'QELTError_Serde': [
        'QELTError_Serde(_0)',
    ],
    'QELTError_Config': [
        'QELTError_Config(_0)',
    ],
    'QELTError_Hook': [
        'QELTError_Hook(_0)',
    ],
    'QELTError_Prometheus': [
        'QELTError_Prometheus(_0)',
    ],
    'QELTError_ServiceMesh': [
        'QELTError_ServiceMesh(_0)',
    ],
    'QELTError_InvalidState': [
        'QELTError_InvalidState(_0)',
    ],
    'QELTError_InvalidInput': [
        'QELTError_InvalidInput(_0)',
    ],
    'QELTError_SecurityViolation': [
        'QELTError_SecurityViolation(_0)',
    ],
    'QELTError_DeviceNotFound': [
        'QELTError_DeviceNotFound(device_id)',
    ],
    'QELTError_DeviceAllocationFailed': [
        'QELTError_DeviceAllocationFailed(device_id, reason)',
    ],
    'QELTError_AllocationNotFound': [
        'QELTError_AllocationNotFound(allocation_id)',
    ],
    'QELTError_ModuleNotFound': [
        'QELTError_ModuleNotFound(module_name)',
    ],
    'QELTError_ModuleInitFailed': [
        'QELTError_ModuleInitFailed(module_name, reason)',
    ],
    'QELTError_ModuleStartFailed': [
        'QELTError_ModuleStartFailed(module_name, reason)',
    ],
    'QELTError_ModuleShutdownFailed': [
        'QELTError_ModuleShutdownFailed(module_name, reason)',
    ],
    'QELTError_CircularDependency': [
        'QELTError_CircularDependency(modules)',
    ],
    'QELTError_MissingDependency': [
        'QELTError_MissingDependency(module_name, dependency)',
    ],
    'QELTError_Other': [
        'QELTError_Other(_0)',
    ],
    'QELTError_ExternalError': [
        'QELTError_ExternalError(_0)',
    ],
    'QELTError_PoolError': [
        'QELTError_PoolError(_0)',
    ],
    'QELTError_DeviceError': [
        'QELTError_DeviceError(_0)',
    ],
    'QELTError_RedisError': [
        'QELTError_RedisError(_0)',
    ],
    'QELTError_HttpClientError': [
        'QELTError_HttpClientError(_0)',
    ],
    'QELTError_TomlError': [
        'QELTError_TomlError(_0)',
    ],
    'QELTError_YamlError': [
        'QELTError_YamlError(_0)',
    ],
    'QELTError_Queue': [
        'QELTError_Queue(_0)',
    ],
    'QELTCacheEvent_Invalidate': [
        'QELTCacheEvent_Invalidate(key)',
    ],
    'QELTCacheEvent_InvalidatePattern': [
        'QELTCacheEvent_InvalidatePattern(pattern)',
    ],
    'QELTCacheEvent_Clear': [
        'QELTCacheEvent_Clear()',
    ],
    'QELTRouteAction_Route': [
        'QELTRouteAction_Route(_0)',
    ],
    'QELTRouteAction_Redirect': [
        'QELTRouteAction_Redirect(_0)',
    ],
    'QELTRouteAction_DirectResponse': [
        'QELTRouteAction_DirectResponse(_0, _1)',
    ],
}

# Classes of the module that are still to come in this build, with their signatures.
SIGNATURES.update({
    "QELTCacheModule": ["QELTCacheModule(config)", "get_cache_manager_status($self)"],
    "QELTQueueModule": ["QELTQueueModule()"],
    "QELTQueueManager": ["create_queue($self, name)", "get_queue($self, name)", "list_queues($self)",
                         "delete_queue($self, name)"],
})

# Documented docstrings of classes without a constructor (None: no docstring; a str: how it begins).
DOCS = {
    "QELTError": "Core error type for QELT. Represents all possible errors that can occur in the library.\n\n",
    "QELTLogLevel": "Log level definition.\n\nThis enum defines the supported log levels in QELT, ordered by severity "
                    "from lowest to highest.",
    "QELTMetricType": "Metric types supported",
    "QELTMetricConfig": "Metric configuration",
    "QELTMetricSample": "A single metric sample",
    "QELTMetric": "A single metric with sliding window aggregation",
    "QELTObservabilityModule": "Main observability module for QELT.",
    "QELTRateLimiter": "Token bucket based rate limiter implementation.",
    "QELTSlidingWindowRateLimiter": "Sliding window rate limiter for fine-grained control.",
    "QELTCircuitBreaker": "Basic circuit breaker implementation.",
    "QELTCircuitBreakerState": "Represents the three states of a circuit breaker.",
    "QELTServiceMeshConfig": "Configuration for the service mesh.",
    "QELTServiceEndpoint": "Service endpoint representation.",
    "QELTProtocolConfig": "Protocol configuration",
    "QELTProtocolStats": "Protocol statistics",
    "QELTConnectionStats": "Connection statistics",
    "QELTFrame": "Protocol frame",
    "QELTFrameHeader": "Frame header",
    "QELTConnectionInfo": "Connection information",
    "QELTMessageFlags": "Message flags for protocol messages",
    "QELTModuleRPC": "",
    "QELTModuleClient": "",
    **{name: None for name in ["QELTDatabaseConfig", "QELTDatabasePool", "QELTDBRow", "QELTDBResult",
                               "ColumnDefinition", "IndexDefinition", "ForeignKeyDefinition", "SortOrder",
                               "Pagination", "QueryBuilder"]},
}

# Classes whose docstring is their constructor's text signature and nothing more.
SIGNATURE_ONLY = ["QELTTrafficManager", "QELTMethodCall"]


def _classes():
    found = {}
    for name in qelt.__all__:
        obj = getattr(qelt, name)
        for cls in [obj] if isinstance(obj, type) else [getattr(obj, n) for n in obj.__all__]:
            found[cls.__name__] = cls
    for enum in ("QELTError", "QELTCacheEvent", "QELTRouteAction"):
        base = found.get(enum)
        for value in vars(base).values() if base else ():
            if isinstance(value, type) and issubclass(value, base):
                found[value.__name__] = value
    mesh = qelt.QELTServiceMesh(qelt.QELTServiceMeshConfig.default_config())
    mesh.register_service("svc", "127.0.0.1:1", 1)
    mesh.update_service_health("svc", "127.0.0.1:1", True)
    endpoint = type(mesh.discover_service("svc")[0])
    found[endpoint.__name__] = endpoint
    return found


CLASSES = _classes()


def _callables(cls):
    """(label, object, is_static) for the constructor and each method and static method the class defines."""
    out = []
    if cls.__text_signature__ is not None:
        out.append((cls.__name__, cls, True))
    for name, value in vars(cls).items():
        if name.startswith("__"):
            continue
        if isinstance(value, (staticmethod, types.BuiltinFunctionType)):
            out.append((name, getattr(cls, name), True))
        elif isinstance(value, (types.MethodDescriptorType, classmethod, types.ClassMethodDescriptorType)):
            out.append((name, value, False))
    return out


@pytest.mark.parametrize("name", sorted(set(CLASSES) | set(SIGNATURES)))
def test_documented_signatures(name):
    assert name in CLASSES, f"{name} is not in the module"
    have = sorted(label + obj.__text_signature__ for label, obj, _ in _callables(CLASSES[name])
                  if obj.__text_signature__ is not None)
    assert have == sorted(SIGNATURES.get(name, []))


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_inspect_reads_every_signature(name):
    for label, obj, is_static in _callables(CLASSES[name]):
        text = obj.__text_signature__
        assert text is not None, f"{name}.{label} has no text signature"
        params = [p.strip() for p in text[1:-1].split(",") if p.strip()]
        assert (params[:1] == ["$self"]) != is_static, f"{name}.{label}{text}"
        names = [p.split("=")[0].replace("$", "") for p in params]
        if any(keyword.iskeyword(n) for n in names):
            # A parameter named after a keyword is passed by position; inspect cannot build that signature.
            with pytest.raises(ValueError):
                inspect.signature(obj)
            continue
        sig = inspect.signature(obj)
        assert list(sig.parameters) == names, f"{name}.{label}"
        for p in params:
            if "=" in p:
                pname, default = p.split("=")
                assert repr(sig.parameters[pname].default) == default, f"{name}.{label}"


@pytest.mark.parametrize("name", sorted(n for n, c in CLASSES.items() if c.__text_signature__ is None))
def test_classes_without_constructor(name):
    cls = CLASSES[name]
    with pytest.raises(TypeError):
        cls()
    if name in DOCS:
        expected = DOCS[name]
        if expected is None or expected == "":
            assert cls.__doc__ == expected
        else:
            assert cls.__doc__.startswith(expected)


@pytest.mark.parametrize("name", SIGNATURE_ONLY + sorted(n for n in CLASSES if "_" in n and n.startswith("QELT")))
def test_signature_only_docstrings(name):
    cls = CLASSES[name]
    assert cls.__text_signature__ is not None
    assert cls.__doc__ in ("", None)


def test_every_method_of_a_signature_only_class_has_its_signature_only():
    # Methods documented by their text signature alone carry no further text.
    for name in ["QELTCacheManager", "QELTDeviceController", "QELTDevice", "QELTQueueManager"]:
        if name not in CLASSES:
            continue
        for label, obj, _ in _callables(CLASSES[name]):
            if obj is not CLASSES[name]:
                assert obj.__doc__ in ("", None), f"{name}.{label}"
