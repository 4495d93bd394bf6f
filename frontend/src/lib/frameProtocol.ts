// The message protocol a document in the sandboxed frame speaks to the host: JSON-RPC 2.0
// over window messages. This file reads and checks messages; nothing malformed or oversized
// gets past it to a host function.
import { isPlainObject } from "./storage";

export const PROTOCOL_VERSION = "2026-01-26";

export const FRAME_LIMITS = {
  methodChars: 64,
  idChars: 64,
  protocolVersionChars: 32,
  toolArgumentsChars: 131_072,
  messageChars: 4_000,
  modelContextChars: 32_768,
  linkChars: 2_048,
  minHeight: 40,
  maxHeight: 2_400,
  maxWidth: 4_096,
  logDataChars: 4_096,
  initialHeight: 480,
  paintedHeight: 200,
  paintTimeoutMs: 2_000,
};

export const ERROR_METHOD_NOT_FOUND = -32601;
export const ERROR_INVALID_PARAMS = -32602;
export const ERROR_HOST_REFUSAL = -32000;

export type RpcId = number | string;
type Obj = Record<string, unknown>;

export type Incoming =
  | { type: "request"; id: RpcId; method: string; params: Obj | null } // null: not an object
  | { type: "notification"; method: string; params: Obj }
  | { type: "response" };

export type Request =
  | { method: "ui/initialize"; protocolVersion?: string }
  | { method: "tools/call"; name: string; arguments: Obj }
  | { method: "ui/message"; text: string }
  | { method: "ui/update-model-context"; content?: unknown; structuredContent?: unknown }
  | { method: "ui/open-link"; url: string };

export type Notification =
  | { method: "ui/notifications/initialized" }
  | { method: "ui/notifications/size-changed"; height: number; width?: number }
  | { method: "notifications/message"; level: string; data?: unknown };

export const REQUEST_METHODS = new Set(["ui/initialize", "tools/call", "ui/message", "ui/update-model-context", "ui/open-link"]);
const LOG_LEVELS = new Set(["debug", "info", "warn", "error"]);
const ID_TEXT = /^[A-Za-z0-9_-]{1,64}$/;
const TOOL_NAME = /^[A-Za-z0-9_]{1,64}$/;

function validId(id: unknown): id is RpcId {
  if (typeof id === "number") return Number.isSafeInteger(id) && id > 0;
  return typeof id === "string" && ID_TEXT.test(id);
}

function jsonLength(value: unknown): number {
  try {
    const text = JSON.stringify(value);
    return text === undefined ? 0 : text.length;
  } catch {
    return Number.POSITIVE_INFINITY;
  }
}

/** Sorts a raw window message into request, notification or response; null drops it. */
export function parseIncoming(data: unknown): Incoming | null {
  let message = data;
  if (typeof message === "string") {
    try {
      message = JSON.parse(message);
    } catch {
      return null;
    }
  }
  if (!isPlainObject(message) || message.jsonrpc !== "2.0") return null;
  const hasMethod = "method" in message;
  const hasId = "id" in message && message.id !== undefined && message.id !== null;
  if (hasMethod) {
    const { method } = message;
    if (typeof method !== "string" || method.length === 0 || method.length > FRAME_LIMITS.methodChars) return null;
    const params = message.params === undefined ? {} : message.params;
    if (!isPlainObject(params)) {
      // Parameters of the wrong kind: a request still gets its error answer.
      return hasId && validId(message.id) ? { type: "request", id: message.id, method, params: null } : null;
    }
    if (hasId) return validId(message.id) ? { type: "request", id: message.id, method, params } : null;
    return { type: "notification", method, params };
  }
  if (hasId && ("result" in message || "error" in message)) return { type: "response" };
  return null;
}

/** A known request's parameters, checked; null when they are invalid. */
export function readRequest(method: string, params: Obj | null): Request | null {
  if (params === null) return null;
  switch (method) {
    case "ui/initialize": {
      const v = params.protocolVersion;
      if (v === undefined) return { method };
      return typeof v === "string" && v.length <= FRAME_LIMITS.protocolVersionChars ? { method, protocolVersion: v } : null;
    }
    case "tools/call": {
      const { name } = params;
      const args = params.arguments === undefined ? {} : params.arguments;
      if (typeof name !== "string" || !TOOL_NAME.test(name)) return null;
      if (!isPlainObject(args) || jsonLength(args) > FRAME_LIMITS.toolArgumentsChars) return null;
      return { method, name, arguments: args };
    }
    case "ui/message": {
      if (params.role !== "user") return null;
      const content = Array.isArray(params.content) && params.content.length === 1 ? params.content[0] : params.content;
      if (!isPlainObject(content) || content.type !== "text") return null;
      const { text } = content;
      if (typeof text !== "string" || text.length < 1 || text.length > FRAME_LIMITS.messageChars) return null;
      return { method, text };
    }
    case "ui/update-model-context": {
      const { content, structuredContent } = params;
      if (content === undefined && structuredContent === undefined) return null;
      for (const part of [content, structuredContent]) {
        if (part !== undefined && jsonLength(part) > FRAME_LIMITS.modelContextChars) return null;
      }
      return { method, content, structuredContent };
    }
    case "ui/open-link": {
      const { url } = params;
      if (typeof url !== "string" || url.length < 1 || url.length > FRAME_LIMITS.linkChars) return null;
      return { method, url };
    }
    default:
      return null;
  }
}

/** A notification the host accepts; null for any other. */
export function readNotification(method: string, params: Obj): Notification | null {
  switch (method) {
    case "ui/notifications/initialized":
      return { method };
    case "ui/notifications/size-changed": {
      const h = params.height;
      if (typeof h !== "number" || !Number.isFinite(h) || h <= 0) return null;
      const height = Math.min(FRAME_LIMITS.maxHeight, Math.max(FRAME_LIMITS.minHeight, Math.round(h)));
      const w = params.width;
      const width =
        typeof w === "number" && Number.isFinite(w) && w > 0 && Math.round(w) <= FRAME_LIMITS.maxWidth ? Math.round(w) : undefined;
      return width === undefined ? { method, height } : { method, height, width };
    }
    case "notifications/message": {
      const { level, data } = params;
      if (typeof level !== "string" || !LOG_LEVELS.has(level)) return null;
      return jsonLength(data) <= FRAME_LIMITS.logDataChars ? { method, level, data } : { method, level };
    }
    default:
      return null;
  }
}

export function resultMessage(id: RpcId, result: unknown) {
  return { jsonrpc: "2.0", id, result };
}

export function errorMessage(id: RpcId, code: number, message: string) {
  return { jsonrpc: "2.0", id, error: { code, message } };
}

/** The refusal text for a failed host function: its own message when it is one of the three, else "failed". */
export function refusalText(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return text === "denied" || text === "busy" || text === "failed" ? text : "failed";
}
