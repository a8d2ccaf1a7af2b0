// The request records of the service's routes, read from its API description (/openapi.json) once and kept.

import { getJson } from './api';
import { resolve, type JsonSchema } from './fields';

interface OpenApi {
  paths: Record<string, Record<string, { requestBody?: { content?: Record<string, { schema?: JsonSchema }> } }>>;
  components?: { schemas?: Record<string, JsonSchema> };
}

let description: Promise<OpenApi> | null = null;

function load(): Promise<OpenApi> {
  if (!description) {
    description = getJson<OpenApi>('/openapi.json');
    description.catch(() => (description = null)); // asked again next time, e.g. once the service is back
  }
  return description;
}

// The record of a route's JSON body, with its members' references resolved.
export async function requestRecord(path: string, method = 'post'): Promise<JsonSchema> {
  const api = await load();
  const components = api.components?.schemas ?? {};
  const schema = api.paths[path]?.[method]?.requestBody?.content?.['application/json']?.schema;
  if (!schema) throw new Error(`The service describes no JSON body for ${method.toUpperCase()} ${path}`);
  const record = resolve(schema, components);
  const properties = Object.fromEntries(
    Object.entries(record.properties ?? {}).map(([name, member]) => [name, resolve(member, components)]),
  );
  return { ...record, properties };
}
