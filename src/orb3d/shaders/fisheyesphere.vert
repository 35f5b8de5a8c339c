attribute highp vec3 orb_vertex;
attribute highp vec2 orb_texcoord;
attribute highp vec2 orb_blenduv;
uniform mediump mat4 modelviewprojectionMat;
varying highp vec3 v_position;
varying highp vec2 v_texcoord;
varying highp vec2 v_blenduv;

void main() {
    v_position = orb_vertex;
    v_texcoord = orb_texcoord;
    v_blenduv = orb_blenduv;
    gl_Position = modelviewprojectionMat * vec4(orb_vertex, 1.0);
}
