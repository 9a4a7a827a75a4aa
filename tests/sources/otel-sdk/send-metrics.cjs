"use strict";
// Sends Claude Code's two counters through the real OpenTelemetry JS SDK to
// an OTLP/HTTP metrics endpoint, in two export rounds, then exits: 0 when
// every export succeeded, 1 with the exporter's error otherwise.
//
//   node send-metrics.cjs URL json|proto gzip|none delta|cumulative once|twice
//
// "twice" hands every batch to the exporter a second time, the way a retry
// or a second Collector path delivers the same points again.

const { MeterProvider, PeriodicExportingMetricReader } = require("@opentelemetry/sdk-metrics");
const { resourceFromAttributes } = require("@opentelemetry/resources");
const { AggregationTemporalityPreference } = require("@opentelemetry/exporter-metrics-otlp-http");

const [url, encoding, compression, temporality, repeat] = process.argv.slice(2);
if (!url || !["json", "proto"].includes(encoding) || !["gzip", "none"].includes(compression) ||
    !["delta", "cumulative"].includes(temporality) || !["once", "twice"].includes(repeat)) {
  console.error("usage: send-metrics.cjs URL json|proto gzip|none delta|cumulative once|twice");
  process.exit(2);
}

const { OTLPMetricExporter } = encoding === "proto"
  ? require("@opentelemetry/exporter-metrics-otlp-proto")
  : require("@opentelemetry/exporter-metrics-otlp-http");
const inner = new OTLPMetricExporter({
  url,
  compression,
  temporalityPreference: temporality === "delta"
    ? AggregationTemporalityPreference.DELTA
    : AggregationTemporalityPreference.CUMULATIVE,
});

// The SDK logs a failed export and carries on; the test needs to know.
const failures = [];
function describe(error) {
  if (!error) return "failed";
  // An OTLP exporter's error carries the HTTP status and the answer's body.
  return [error.message, error.code ? "HTTP " + error.code : "", error.data || ""].filter(Boolean).join(" ");
}
function exportOnce(metrics) {
  return new Promise((resolve) => inner.export(metrics, (result) => {
    if (result.code !== 0) failures.push(describe(result.error));
    resolve();
  }));
}
const exporter = {
  export(metrics, done) {
    (async () => {
      await exportOnce(metrics);
      if (repeat === "twice") await exportOnce(metrics);
      done({ code: failures.length ? 1 : 0 });
    })();
  },
  forceFlush: () => inner.forceFlush(),
  shutdown: () => inner.shutdown(),
  selectAggregationTemporality: (kind) => inner.selectAggregationTemporality(kind),
};

const reader = new PeriodicExportingMetricReader({ exporter, exportIntervalMillis: 3600000 });
const provider = new MeterProvider({
  resource: resourceFromAttributes({ "service.name": "claude-code", "service.version": "2.1.80" }),
  readers: [reader],
});
const meter = provider.getMeter("com.anthropic.claude_code");
const tokens = meter.createCounter("claude_code.token.usage", { unit: "tokens" });
const cost = meter.createCounter("claude_code.cost.usage", { unit: "USD" });

const sonnet = { "session.id": "sdk-session-1", "user.id": "u1", model: "claude-sonnet-4-5" };
const haiku = { "session.id": "sdk-session-2", "user.id": "u1", model: "claude-haiku-4-5" };

(async () => {
  try {
    tokens.add(1200, { ...sonnet, type: "input" });
    tokens.add(450, { ...sonnet, type: "output" });
    tokens.add(8000, { ...sonnet, type: "cacheRead" });
    tokens.add(512, { ...sonnet, type: "cacheCreation" });
    tokens.add(50, { ...haiku, type: "input" });
    cost.add(0.5, sonnet);
    cost.add(0.125, haiku);
    await reader.forceFlush();

    tokens.add(300, { ...sonnet, type: "input" });
    tokens.add(20, { ...haiku, type: "output" });
    cost.add(0.25, sonnet);
    await reader.forceFlush();
    await provider.shutdown();
  } catch (error) {
    failures.push(describe(error));
  }
  if (failures.length) {
    console.error("export failed: " + failures.join("; "));
    process.exit(1);
  }
})();
